#pragma once

#include <string>

#include "phone/connectivity/V3RouteKind.h"
#include "phone/lan/DirectLanEndpointConfig.h"

namespace kestrova {

// One way to the paired Mac for a V3 exchange: what kind of route it is and the full endpoint
// configuration to send with on it (a direct base URL, or the relay tunnel when relayTransport is
// set). Equal when kind and every configuration field are equal.
struct V3RouteCandidate {
  V3RouteKind kind = V3RouteKind::lan;
  DirectLanEndpointConfig config;

  // Where the route leads and what its probe reaches: the relay's base URL on a relay route, the
  // configuration's base URL otherwise.
  const std::string& url() const { return config.relayTransport ? config.relayTransport->relayBaseURL : config.baseURL; }

  friend bool operator==(const V3RouteCandidate&, const V3RouteCandidate&) = default;
};

}  // namespace kestrova
