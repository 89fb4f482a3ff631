/*
 * Writes the request that finishes an upload as a two-key JSON object and reads it back under the
 * same keys.
 */
#include "core/v3/V3UploadCommitRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3UploadCommitRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("uploadID", request.uploadID).add("contentHash", request.contentHash).build();
}

V3UploadCommitRequest decodeJson(const JsonReader& reader, JsonTag<V3UploadCommitRequest>) {
  // Neither local is const, so the return can move the strings instead of copying them.
  auto uploadID = reader.decode<std::string>("uploadID");
  auto contentHash = reader.decode<std::string>("contentHash");
  return V3UploadCommitRequest{.uploadID = std::move(uploadID), .contentHash = std::move(contentHash)};
}

}  // namespace kestrova
