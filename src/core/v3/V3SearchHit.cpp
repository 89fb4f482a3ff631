/*
 * Converts one search hit to and from JSON. The order of ancestorIDs carries meaning, parent
 * first, and neither direction sorts or checks it.
 */
#include "core/v3/V3SearchHit.h"

namespace kestrova {

JsonValue encodeJson(const V3SearchHit& hit, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("item", hit.item).add("ancestorIDs", hit.ancestorIDs).build();
}

V3SearchHit decodeJson(const JsonReader& reader, JsonTag<V3SearchHit>) {
  auto item = reader.decode<V3ItemRecord>("item");
  auto ancestorIDs = reader.decode<std::vector<ItemID>>("ancestorIDs");
  return V3SearchHit{.item = std::move(item), .ancestorIDs = std::move(ancestorIDs)};
}

}  // namespace kestrova
