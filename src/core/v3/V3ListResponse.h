#pragma once

#include <optional>
#include <vector>

#include "core/v3/V3Anchor.h"
#include "core/v3/V3Cursor.h"
#include "core/v3/V3ItemRecord.h"

namespace kestrova {

// One page of a folder's children, in sort-key order (folders and packages first).
//
// The index keeps: nextCursor is present exactly when more children follow, and a page before the
// end carries at least one child. A client treats a paged folder as complete only once its change
// feed has reached the largest pageAnchor of the listing's pages. JSON: every key but "nextCursor"
// always written ("items" also when empty) and required.
struct V3ListResponse {
  V3ItemRecord folder;  // the listed folder's own current record
  V3Anchor pageAnchor;  // the change-feed position at which the page was read
  std::vector<V3ItemRecord> items;
  std::optional<V3Cursor> nextCursor;

  friend bool operator==(const V3ListResponse&, const V3ListResponse&) = default;
};

JsonValue encodeJson(const V3ListResponse& response, const JsonFormat& format);
V3ListResponse decodeJson(const JsonReader& reader, JsonTag<V3ListResponse>);

}  // namespace kestrova
