/*
 * Maps the hello answer to and from a JSON object, leaving the anchor, roots, index and limits to
 * the codecs of their own types. Decoding reads each key into a local and builds the response
 * last, so a failure leaves no half-filled value.
 */
#include "core/v3/V3HelloResponse.h"

namespace kestrova {

JsonValue encodeJson(const V3HelloResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("protocolVersion", response.protocolVersion)
      .add("epoch", response.epoch)
      .add("anchor", response.anchor)
      .add("roots", response.roots)
      .add("rootsVersion", response.rootsVersion)
      .add("index", response.index)
      .add("limits", response.limits)
      .build();
}

V3HelloResponse decodeJson(const JsonReader& reader, JsonTag<V3HelloResponse>) {
  const auto protocolVersion = reader.decode<std::int64_t>("protocolVersion");
  // Taken as plain text without V3Epoch::isValid; check it before giving it to the V3FolderVersion
  // constructor, which requires a valid epoch.
  auto epoch = reader.decode<std::string>("epoch");
  auto anchor = reader.decode<V3Anchor>("anchor");
  auto roots = reader.decode<std::vector<V3Root>>("roots");
  const auto rootsVersion = reader.decode<std::int64_t>("rootsVersion");
  const auto index = reader.decode<V3IndexStatus>("index");
  const auto limits = reader.decode<V3Limits>("limits");
  return V3HelloResponse{
      .protocolVersion = protocolVersion,
      .epoch = std::move(epoch),
      .anchor = std::move(anchor),
      .roots = std::move(roots),
      .rootsVersion = rootsVersion,
      .index = index,
      .limits = limits,
  };
}

}  // namespace kestrova
