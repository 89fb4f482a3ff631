#pragma once

#include <vector>

#include "core/records/Identifier.h"

namespace kestrova {

// Asks for the records of chosen items, and with includeAncestors for the records of everything
// above them. The count of ids is checked against itemsMax after decoding. JSON: both keys always
// written and required (includeAncestors has no default).
struct V3ItemsRequest {
  std::vector<ItemID> ids;
  bool includeAncestors = false;

  friend bool operator==(const V3ItemsRequest&, const V3ItemsRequest&) = default;
};

JsonValue encodeJson(const V3ItemsRequest& request, const JsonFormat& format);
V3ItemsRequest decodeJson(const JsonReader& reader, JsonTag<V3ItemsRequest>);

}  // namespace kestrova
