#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// What the phone remembers of one resumable upload between calls: which upload (identifier, target,
// size, content hash) is worth asking the Mac about. The Mac's staged count, never this record,
// decides where an upload goes on.
struct DirectLanUploadSessionState {
  static constexpr std::int64_t currentVersion = 1;

  std::int64_t version = currentVersion;
  std::string uploadID;  // also the session file's base name
  std::string target;    // the route the upload commits to, below the API root
  std::int64_t totalBytes = 0;
  std::int64_t chunkSize = 0;  // at least 1
  std::string contentHash;
  std::vector<std::int64_t> completedChunks;  // 0, 1, ..., n - 1
  Date updatedAt;

  friend bool operator==(const DirectLanUploadSessionState&, const DirectLanUploadSessionState&) = default;

  // Completed chunks from a staged byte count: only whole chunks count, and the short last chunk
  // once every byte is staged. Stamps updatedAt with `now`. A chunk size below 1 or a negative
  // count leaves the record as it is.
  void recordStagedBytes(std::int64_t stagedBytes, Date now);
};

// One compact object, keys sorted, dates ISO-8601 UTC whole seconds, "/" written as "\/"
// (directLanUploadSessionFormat()). All eight keys are required on reading; others are ignored.
JsonValue encodeJson(const DirectLanUploadSessionState& state, const JsonFormat& format);
DirectLanUploadSessionState decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadSessionState>);

JsonFormat directLanUploadSessionFormat();

}  // namespace kestrova
