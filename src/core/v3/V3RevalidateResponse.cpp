/*
 * Converts the revalidation answer to and from JSON. Decoding reads the three required keys into
 * locals and then moves them into the result, so a failure at any key leaves no partly filled
 * response behind.
 */
#include "core/v3/V3RevalidateResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3RevalidateResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("changed", response.changed)
      .add("missing", response.missing)
      .add("anchor", response.anchor)
      .build();
}

V3RevalidateResponse decodeJson(const JsonReader& reader, JsonTag<V3RevalidateResponse>) {
  auto changed = reader.decode<std::vector<V3FolderVersionClaim>>("changed");
  auto missing = reader.decode<std::vector<ItemID>>("missing");
  auto anchor = reader.decode<V3Anchor>("anchor");
  return V3RevalidateResponse{.changed = std::move(changed), .missing = std::move(missing), .anchor = std::move(anchor)};
}

}  // namespace kestrova
