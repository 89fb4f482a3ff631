#pragma once

#include <cstdint>
#include <optional>

#include "core/records/Identifier.h"
#include "core/v3/V3Cursor.h"

namespace kestrova {

// Asks for one page of a folder's children. cursor is absent for the first page and otherwise the
// nextCursor of the previous page of the same folder. limit is read without a range check; the
// index refuses one outside 1...listMax afterwards. JSON: "limit" is always written; a missing or
// null "limit" reads as defaultLimit.
struct V3ListRequest {
  static constexpr std::int64_t defaultLimit = 1000;

  ItemID folderID;
  std::optional<V3Cursor> cursor;
  std::int64_t limit = defaultLimit;

  friend bool operator==(const V3ListRequest&, const V3ListRequest&) = default;
};

JsonValue encodeJson(const V3ListRequest& request, const JsonFormat& format);
V3ListRequest decodeJson(const JsonReader& reader, JsonTag<V3ListRequest>);

}  // namespace kestrova
