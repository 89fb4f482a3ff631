#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pairing/DirectPairingEndpoint.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// This machine's current endpoints, computed anew for each request, as served to paired phones at
// `path`. generatedAt is whole seconds since 1970. Written with sorted keys; reading requires both
// keys, an integer generatedAt and well-formed endpoints, and checks nothing else.
struct DirectEndpointList {
  static constexpr std::string_view path = "/kestrova/v2/endpoints";

  std::vector<DirectPairingEndpoint> endpoints;
  std::int64_t generatedAt = 0;

  friend bool operator==(const DirectEndpointList&, const DirectEndpointList&) = default;
};

JsonValue encodeJson(const DirectEndpointList& list, const JsonFormat& format);
DirectEndpointList decodeJson(const JsonReader& reader, JsonTag<DirectEndpointList>);

}  // namespace kestrova
