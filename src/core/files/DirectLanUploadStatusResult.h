#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/files/DirectLanUploadByteRange.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// The state of a resumable upload (200). receivedRanges is always written, [] when nothing is
// staged; chunkSize and receivedChunks only when the request asked about a chunk size.
struct DirectLanUploadStatusResult {
  static constexpr std::string_view completeStatus = "complete";
  static constexpr std::string_view inProgressStatus = "in-progress";

  std::string status;
  std::string uploadID;
  std::int64_t receivedBytes = 0;
  std::optional<std::int64_t> totalBytes;  // absent when no total is recorded
  bool complete = false;                   // a total is recorded and equals receivedBytes
  std::vector<DirectLanUploadByteRange> receivedRanges;
  std::optional<std::int64_t> chunkSize;
  std::optional<std::vector<std::int64_t>> receivedChunks;
  std::optional<Date> updatedAt;  // the staged file's modification time, when the system gives one

  friend bool operator==(const DirectLanUploadStatusResult&, const DirectLanUploadStatusResult&) = default;
};

JsonValue encodeJson(const DirectLanUploadStatusResult& result, const JsonFormat& format);
// status, uploadID, receivedBytes, complete and receivedRanges are required (each range with start
// and end); the others may be missing or null.
DirectLanUploadStatusResult decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadStatusResult>);

}  // namespace kestrova
