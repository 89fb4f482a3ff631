/*
 * Builds the route list for an exchange by copying the configured endpoint once per distinct
 * address and adding the relay last, where a failed read of the address list or the relay narrows
 * the list instead of ending the call.
 */
#include "phone/v3client/DirectLanAppGroupV3RouteSource.h"

#include <unordered_set>

namespace kestrova {

std::vector<V3RouteCandidate> DirectLanAppGroupV3RouteSource::candidates() const {
  const DirectLanEndpointConfig primary = reader_.endpointConfig();
  std::vector<DirectPairingEndpoint> endpoints;
  try {
    endpoints = reader_.endpointCandidates();
  } catch (const std::exception&) {
    endpoints = {DirectPairingEndpoint{DirectPairingEndpointKind::lan, primary.baseURL}};
  }

  std::vector<V3RouteCandidate> routes;
  std::unordered_set<std::string> seenURLs;
  for (const auto& endpoint : DirectPairingEndpoint::ordered(endpoints)) {
    // An address stored as both LAN and public gives a single LAN route, because the second insert
    // of the same URL fails.
    if (!seenURLs.insert(endpoint.url).second) continue;
    V3RouteCandidate route{endpoint.kind == DirectPairingEndpointKind::lan ? V3RouteKind::lan : V3RouteKind::publicInternet,
                           primary};
    route.config.baseURL = endpoint.url;
    routes.push_back(std::move(route));
  }

  std::optional<DirectLanEndpointConfig> relay;
  try {
    relay = reader_.relayEndpointConfig();
  } catch (const std::exception&) {
    relay.reset();
  }
  if (relay) routes.push_back(V3RouteCandidate{V3RouteKind::relay, std::move(*relay)});
  return routes;
}

}  // namespace kestrova
