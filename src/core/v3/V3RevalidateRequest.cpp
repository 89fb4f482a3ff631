/*
 * Converts the folder claims to and from their JSON object. Decoding applies no count limit;
 * V3RequestRules::check does that on the decoded request.
 */
#include "core/v3/V3RevalidateRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3RevalidateRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("folders", request.folders).build();
}

V3RevalidateRequest decodeJson(const JsonReader& reader, JsonTag<V3RevalidateRequest>) {
  return V3RevalidateRequest{.folders = reader.decode<std::vector<V3FolderVersionClaim>>("folders")};
}

}  // namespace kestrova
