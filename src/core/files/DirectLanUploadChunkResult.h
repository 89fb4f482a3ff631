#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"

namespace kestrova {

// One chunk of a resumable upload was taken ("accepted") or found staged already
// ("already-received", nothing written); 200.
struct DirectLanUploadChunkResult {
  static constexpr std::string_view acceptedStatus = "accepted";
  static constexpr std::string_view alreadyReceivedStatus = "already-received";

  std::string status;
  std::string uploadID;
  std::int64_t offset = 0;         // as the request gave it
  std::int64_t acceptedBytes = 0;  // written by this request
  std::int64_t receivedBytes = 0;  // staged file size afterwards
  std::int64_t totalBytes = 0;     // as this request announced it
  bool complete = false;           // receivedBytes == totalBytes

  friend bool operator==(const DirectLanUploadChunkResult&, const DirectLanUploadChunkResult&) = default;
};

JsonValue encodeJson(const DirectLanUploadChunkResult& result, const JsonFormat& format);
// Every field is required.
DirectLanUploadChunkResult decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadChunkResult>);

}  // namespace kestrova
