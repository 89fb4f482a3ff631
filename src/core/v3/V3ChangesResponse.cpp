/*
 * Converts one change-feed answer to and from a JSON object, relying on the V3Change and V3Anchor
 * conversions for the nested values.
 */
#include "core/v3/V3ChangesResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3ChangesResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("changes", response.changes)
      .add("anchor", response.anchor)
      .add("moreComing", response.moreComing)
      .add("reset", response.reset)
      .add("rootsVersion", response.rootsVersion)
      .build();
}

V3ChangesResponse decodeJson(const JsonReader& reader, JsonTag<V3ChangesResponse>) {
  auto changes = reader.decode<std::vector<V3Change>>("changes");
  auto anchor = reader.decode<V3Anchor>("anchor");
  const auto moreComing = reader.decode<bool>("moreComing");
  const auto reset = reader.decode<bool>("reset");
  const auto rootsVersion = reader.decode<std::int64_t>("rootsVersion");
  // The feed's rules are not checked on reading: an answer with reset true and a filled changes
  // list decodes too, so a client must look at reset before it applies changes.
  return V3ChangesResponse{
      .changes = std::move(changes),
      .anchor = std::move(anchor),
      .moreComing = moreComing,
      .reset = reset,
      .rootsVersion = rootsVersion,
  };
}

}  // namespace kestrova
