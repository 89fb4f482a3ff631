#pragma once

#include <vector>

#include "core/records/Identifier.h"
#include "core/v3/V3ItemRecord.h"

namespace kestrova {

// One search result: the item and its ancestors' identifiers from its parent upward, ending with
// its root's item. JSON: both keys always written ("ancestorIDs" also when empty) and required.
struct V3SearchHit {
  V3ItemRecord item;
  std::vector<ItemID> ancestorIDs;

  friend bool operator==(const V3SearchHit&, const V3SearchHit&) = default;
};

JsonValue encodeJson(const V3SearchHit& hit, const JsonFormat& format);
V3SearchHit decodeJson(const JsonReader& reader, JsonTag<V3SearchHit>);

}  // namespace kestrova
