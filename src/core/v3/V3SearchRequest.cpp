/*
 * Converts a search request to and from JSON. An absent root or cursor is left out when writing
 * and reads back as absent.
 */
#include "core/v3/V3SearchRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3SearchRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("query", request.query)
      .addIfPresent("rootID", request.rootID)
      .add("limit", request.limit)
      .addIfPresent("cursor", request.cursor)
      .build();
}

V3SearchRequest decodeJson(const JsonReader& reader, JsonTag<V3SearchRequest>) {
  auto query = reader.decode<std::string>("query");
  auto rootID = reader.decodeIfPresent<RootID>("rootID");
  const auto limit = reader.decodeIfPresent<std::int64_t>("limit");
  auto cursor = reader.decodeIfPresent<V3Cursor>("cursor");
  // Only a missing or null limit becomes 200; an explicit 0 is kept, for V3RequestRules::check to
  // refuse later.
  return V3SearchRequest{
      .query = std::move(query),
      .rootID = std::move(rootID),
      .limit = limit.value_or(V3SearchRequest::defaultLimit),
      .cursor = std::move(cursor),
  };
}

}  // namespace kestrova
