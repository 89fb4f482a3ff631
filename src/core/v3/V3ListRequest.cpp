/*
 * Converts a list request to and from JSON, filling in the default page limit on reading.
 */
#include "core/v3/V3ListRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3ListRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("folderID", request.folderID)
      .addIfPresent("cursor", request.cursor)
      .add("limit", request.limit)
      .build();
}

V3ListRequest decodeJson(const JsonReader& reader, JsonTag<V3ListRequest>) {
  auto folderID = reader.decode<ItemID>("folderID");
  auto cursor = reader.decodeIfPresent<V3Cursor>("cursor");
  // Stays optional until the request is built, so an explicit 0 is kept as 0 and only an absent
  // limit becomes 1000.
  const auto limit = reader.decodeIfPresent<std::int64_t>("limit");
  return V3ListRequest{
      .folderID = std::move(folderID),
      .cursor = std::move(cursor),
      .limit = limit.value_or(V3ListRequest::defaultLimit),
  };
}

}  // namespace kestrova
