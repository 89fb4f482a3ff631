/*
 * Maps an items answer to and from a JSON object, with "deferred" as the one key that may be left
 * out.
 */
#include "core/v3/V3ItemsResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3ItemsResponse& response, const JsonFormat& format) {
  JsonObjectBuilder builder(format);
  builder.add("items", response.items).add("missing", response.missing).add("anchor", response.anchor);
  // An empty list and a missing key mean the same, so leaving it out loses nothing.
  if (!response.deferred.empty()) builder.add("deferred", response.deferred);
  return builder.build();
}

V3ItemsResponse decodeJson(const JsonReader& reader, JsonTag<V3ItemsResponse>) {
  auto items = reader.decode<std::vector<V3ItemRecord>>("items");
  auto missing = reader.decode<std::vector<ItemID>>("missing");
  auto anchor = reader.decode<V3Anchor>("anchor");
  // A missing key gives an empty optional here, which value_or below turns into an empty list;
  // moving the optional first avoids copying a list that is present.
  auto deferred = reader.decodeIfPresent<std::vector<ItemID>>("deferred");
  return V3ItemsResponse{
      .items = std::move(items),
      .missing = std::move(missing),
      .anchor = std::move(anchor),
      .deferred = std::move(deferred).value_or(std::vector<ItemID>{}),
  };
}

}  // namespace kestrova
