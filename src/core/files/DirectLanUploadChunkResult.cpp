/*
 * Writes the answer to one upload chunk as JSON and reads it back under the same keys, with no
 * optional fields on either side.
 */
#include "core/files/DirectLanUploadChunkResult.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

// The byte counts and complete are written as the caller set them; nothing is derived here, so the
// caller must keep them consistent.
JsonValue encodeJson(const DirectLanUploadChunkResult& result, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", result.status)
      .add("uploadID", result.uploadID)
      .add("offset", result.offset)
      .add("acceptedBytes", result.acceptedBytes)
      .add("receivedBytes", result.receivedBytes)
      .add("totalBytes", result.totalBytes)
      .add("complete", result.complete)
      .build();
}

DirectLanUploadChunkResult decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadChunkResult>) {
  // complete is read from its own key and not worked out again from receivedBytes and totalBytes.
  return DirectLanUploadChunkResult{
      .status = reader.decode<std::string>("status"),
      .uploadID = reader.decode<std::string>("uploadID"),
      .offset = reader.decode<std::int64_t>("offset"),
      .acceptedBytes = reader.decode<std::int64_t>("acceptedBytes"),
      .receivedBytes = reader.decode<std::int64_t>("receivedBytes"),
      .totalBytes = reader.decode<std::int64_t>("totalBytes"),
      .complete = reader.decode<bool>("complete"),
  };
}

}  // namespace kestrova
