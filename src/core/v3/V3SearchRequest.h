#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3Cursor.h"

namespace kestrova {

// Finds items whose folded name contains the folded query, under one root or (rootID absent) all
// roots. cursor is absent for the first page and otherwise the nextCursor of the previous page of
// the same query and root. limit is read without a range check; the index refuses one outside
// 1...searchMax afterwards. JSON: "query" and "limit" always written; a missing or null "limit"
// reads as defaultLimit.
struct V3SearchRequest {
  static constexpr std::int64_t defaultLimit = 200;

  std::string query;
  std::optional<RootID> rootID;
  std::int64_t limit = defaultLimit;
  std::optional<V3Cursor> cursor;

  friend bool operator==(const V3SearchRequest&, const V3SearchRequest&) = default;
};

JsonValue encodeJson(const V3SearchRequest& request, const JsonFormat& format);
V3SearchRequest decodeJson(const JsonReader& reader, JsonTag<V3SearchRequest>);

}  // namespace kestrova
