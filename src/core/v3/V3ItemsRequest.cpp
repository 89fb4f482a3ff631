/*
 * Maps an items request to and from a JSON object; nothing here limits the number of ids or drops
 * duplicates, so that is left to the code that handles the request.
 */
#include "core/v3/V3ItemsRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3ItemsRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("ids", request.ids).add("includeAncestors", request.includeAncestors).build();
}

V3ItemsRequest decodeJson(const JsonReader& reader, JsonTag<V3ItemsRequest>) {
  auto ids = reader.decode<std::vector<ItemID>>("ids");
  const auto includeAncestors = reader.decode<bool>("includeAncestors");
  return V3ItemsRequest{.ids = std::move(ids), .includeAncestors = includeAncestors};
}

}  // namespace kestrova
