/*
 * Converts the changes request to and from a JSON object, filling in the limit on reading.
 */
#include "core/v3/V3ChangesRequest.h"

#include <optional>

namespace kestrova {

JsonValue encodeJson(const V3ChangesRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("since", request.since).add("limit", request.limit).build();
}

V3ChangesRequest decodeJson(const JsonReader& reader, JsonTag<V3ChangesRequest>) {
  auto since = reader.decode<V3Anchor>("since");
  const auto limit = reader.decodeIfPresent<std::int64_t>("limit");
  // Only an absent limit is replaced: a sent 0 stays 0 and is left for the index to refuse.
  return V3ChangesRequest{.since = std::move(since), .limit = limit.value_or(V3ChangesRequest::defaultLimit)};
}

}  // namespace kestrova
