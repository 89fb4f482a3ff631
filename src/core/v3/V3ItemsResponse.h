#pragma once

#include <vector>

#include "core/records/Identifier.h"
#include "core/v3/V3Anchor.h"
#include "core/v3/V3ItemRecord.h"

namespace kestrova {

// The records asked for by an items request.
//
// The index keeps: every distinct identifier asked for lands in exactly one of items (with its
// ancestors when asked), missing (not held) or deferred (did not fit the byte budget; ask again);
// no record appears twice. JSON: "deferred" is written only when not empty and reads as empty when
// missing or null; the other keys are always written and required.
struct V3ItemsResponse {
  std::vector<V3ItemRecord> items;
  std::vector<ItemID> missing;
  V3Anchor anchor;  // the change-feed position at which the answer was read
  std::vector<ItemID> deferred;

  friend bool operator==(const V3ItemsResponse&, const V3ItemsResponse&) = default;
};

JsonValue encodeJson(const V3ItemsResponse& response, const JsonFormat& format);
V3ItemsResponse decodeJson(const JsonReader& reader, JsonTag<V3ItemsResponse>);

}  // namespace kestrova
