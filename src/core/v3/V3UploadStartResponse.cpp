/*
 * Carries the opened session's identifier and chunk length to JSON and back under one pair of
 * keys.
 */
#include "core/v3/V3UploadStartResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3UploadStartResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("uploadID", response.uploadID).add("chunkSize", response.chunkSize).build();
}

V3UploadStartResponse decodeJson(const JsonReader& reader, JsonTag<V3UploadStartResponse>) {
  auto uploadID = reader.decode<std::string>("uploadID");
  // Taken from the answer as it stands, without comparing it to V3UploadRules::maxChunkBytes.
  const auto chunkSize = reader.decode<std::int64_t>("chunkSize");
  return V3UploadStartResponse{.uploadID = std::move(uploadID), .chunkSize = chunkSize};
}

}  // namespace kestrova
