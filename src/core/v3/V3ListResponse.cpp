/*
 * Converts one listing page to and from JSON, leaving the folder record, anchor, items and cursor
 * to the codecs of their own types.
 */
#include "core/v3/V3ListResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3ListResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("folder", response.folder)
      .add("pageAnchor", response.pageAnchor)
      .add("items", response.items)
      .addIfPresent("nextCursor", response.nextCursor)
      .build();
}

V3ListResponse decodeJson(const JsonReader& reader, JsonTag<V3ListResponse>) {
  auto folder = reader.decode<V3ItemRecord>("folder");
  auto pageAnchor = reader.decode<V3Anchor>("pageAnchor");
  auto items = reader.decode<std::vector<V3ItemRecord>>("items");
  // Not compared with items: a page with a cursor but no children decodes like any other.
  auto nextCursor = reader.decodeIfPresent<V3Cursor>("nextCursor");
  return V3ListResponse{
      .folder = std::move(folder),
      .pageAnchor = std::move(pageAnchor),
      .items = std::move(items),
      .nextCursor = std::move(nextCursor),
  };
}

}  // namespace kestrova
