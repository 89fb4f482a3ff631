#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// One address at which a phone can reach this machine.
struct DirectPairingEndpoint {
  std::string kind;
  std::string url;

  friend bool operator==(const DirectPairingEndpoint&, const DirectPairingEndpoint&) = default;
};

// The body of GET "/kestrova/v2/endpoints": this machine's current endpoints; generatedAt is whole
// seconds since 1970.
struct DirectEndpointList {
  std::vector<DirectPairingEndpoint> endpoints;
  std::int64_t generatedAt = 0;

  friend bool operator==(const DirectEndpointList&, const DirectEndpointList&) = default;
};

JsonValue encodeJson(const DirectPairingEndpoint& endpoint, const JsonFormat& format);
DirectPairingEndpoint decodeJson(const JsonReader& reader, JsonTag<DirectPairingEndpoint>);
JsonValue encodeJson(const DirectEndpointList& list, const JsonFormat& format);
DirectEndpointList decodeJson(const JsonReader& reader, JsonTag<DirectEndpointList>);

}  // namespace kestrova
