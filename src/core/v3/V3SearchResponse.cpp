/*
 * Converts a page of search results to and from JSON. Decoding does not check that ancestors
 * covers the identifiers named in the hits, and a missing nextCursor reads as absent, which marks
 * the last page.
 */
#include "core/v3/V3SearchResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3SearchResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("hits", response.hits)
      .add("ancestors", response.ancestors)
      .addIfPresent("nextCursor", response.nextCursor)
      .build();
}

V3SearchResponse decodeJson(const JsonReader& reader, JsonTag<V3SearchResponse>) {
  auto hits = reader.decode<std::vector<V3SearchHit>>("hits");
  auto ancestors = reader.decode<std::vector<V3ItemRecord>>("ancestors");
  auto nextCursor = reader.decodeIfPresent<V3Cursor>("nextCursor");
  return V3SearchResponse{.hits = std::move(hits), .ancestors = std::move(ancestors), .nextCursor = std::move(nextCursor)};
}

}  // namespace kestrova
