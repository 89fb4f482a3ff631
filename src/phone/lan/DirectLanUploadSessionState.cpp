/*
 * Rebuilds the completed chunk list of an upload record from a byte count and converts the record
 * to and from JSON.
 */
#include "phone/lan/DirectLanUploadSessionState.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

// With 10 bytes in chunks of 4, 9 staged bytes give 9 / 4 = 2 chunks and the list 0, 1. All 10
// also divide to 2, but the remainder of 2 bytes is then the finished last chunk, so the list
// becomes 0, 1, 2.
void DirectLanUploadSessionState::recordStagedBytes(std::int64_t stagedBytes, Date now) {
  if (chunkSize < 1 || stagedBytes < 0) return;
  std::int64_t completed = stagedBytes / chunkSize;
  if (stagedBytes == totalBytes && stagedBytes % chunkSize != 0) ++completed;
  // Built anew rather than extended, so a count lower than the last one shortens the list.
  completedChunks.clear();
  for (std::int64_t index = 0; index < completed; ++index) completedChunks.push_back(index);
  updatedAt = now;
}

JsonValue encodeJson(const DirectLanUploadSessionState& state, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("version", state.version)
      .add("uploadID", state.uploadID)
      .add("target", state.target)
      .add("totalBytes", state.totalBytes)
      .add("chunkSize", state.chunkSize)
      .add("contentHash", state.contentHash)
      .add("completedChunks", state.completedChunks)
      .add("updatedAt", state.updatedAt)
      .build();
}

// The key names must match those in encodeJson, or saved records no longer load.
DirectLanUploadSessionState decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadSessionState>) {
  return DirectLanUploadSessionState{
      .version = reader.decode<std::int64_t>("version"),
      .uploadID = reader.decode<std::string>("uploadID"),
      .target = reader.decode<std::string>("target"),
      .totalBytes = reader.decode<std::int64_t>("totalBytes"),
      .chunkSize = reader.decode<std::int64_t>("chunkSize"),
      .contentHash = reader.decode<std::string>("contentHash"),
      .completedChunks = reader.decode<std::vector<std::int64_t>>("completedChunks"),
      .updatedAt = reader.decode<Date>("updatedAt"),
  };
}

JsonFormat directLanUploadSessionFormat() {
  JsonFormat format;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

}  // namespace kestrova
