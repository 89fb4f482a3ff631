#pragma once

#include <optional>
#include <vector>

#include "core/v3/V3Cursor.h"
#include "core/v3/V3ItemRecord.h"
#include "core/v3/V3SearchHit.h"

namespace kestrova {

// One page of search hits in sort-key order. ancestors holds the record of every item named in the
// page's ancestorIDs, each once; nextCursor is present exactly when more hits follow. JSON: "hits"
// and "ancestors" always written (also when empty) and required; "nextCursor" left out when
// absent.
struct V3SearchResponse {
  std::vector<V3SearchHit> hits;
  std::vector<V3ItemRecord> ancestors;
  std::optional<V3Cursor> nextCursor;

  friend bool operator==(const V3SearchResponse&, const V3SearchResponse&) = default;
};

JsonValue encodeJson(const V3SearchResponse& response, const JsonFormat& format);
V3SearchResponse decodeJson(const JsonReader& reader, JsonTag<V3SearchResponse>);

}  // namespace kestrova
