/*
 * Turns the answer to one chunk into JSON and back; both directions spell the same three keys, so
 * a renamed key has to change in both.
 */
#include "core/v3/V3UploadChunkResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3UploadChunkResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", response.status)
      .add("receivedBytes", response.receivedBytes)
      .add("totalBytes", response.totalBytes)
      .build();
}

V3UploadChunkResponse decodeJson(const JsonReader& reader, JsonTag<V3UploadChunkResponse>) {
  // The text is matched against the WireEnum cases, so an unknown status fails here before either
  // count is read.
  const auto status = reader.decode<V3UploadChunkStatus>("status");
  const auto receivedBytes = reader.decode<std::int64_t>("receivedBytes");
  const auto totalBytes = reader.decode<std::int64_t>("totalBytes");
  return V3UploadChunkResponse{.status = status, .receivedBytes = receivedBytes, .totalBytes = totalBytes};
}

}  // namespace kestrova
