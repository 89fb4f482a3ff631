/*
 * Builds the ordered list of addresses to try and decides which errors justify trying another one.
 * The perform template in the header uses that order, and callers can pass the error test to it as
 * shouldTryNext.
 */
#include "phone/lan/DirectEndpointFallback.h"

#include <algorithm>

#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "phone/lan/DirectLanRouteFallbackPolicy.h"

namespace kestrova {

DirectEndpointFallback::Probe DirectEndpointFallback::tcpProbe() {
  return [](const std::string& url, double timeoutSeconds) {
    return DirectTCPReachabilityProbe::racingProbe(url, timeoutSeconds, std::stop_token());
  };
}

std::vector<DirectEndpointFallback::Candidate> DirectEndpointFallback::attemptOrder(
    const std::vector<DirectPairingEndpoint>& endpoints, const std::optional<std::string>& preferred) {
  std::vector<DirectPairingEndpoint> kept;
  for (const auto& endpoint : DirectPairingEndpoint::ordered(endpoints)) {
    // Duplicates are dropped after sorting, so a URL given as both public and lan keeps its lan
    // entry and the shorter probe time-out.
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& other) { return other.url == endpoint.url; });
    if (!seen) kept.push_back(endpoint);
  }
  std::vector<Candidate> candidates;
  const auto remembered = std::find_if(kept.begin(), kept.end(),
                                       [&](const auto& endpoint) { return preferred && endpoint.url == *preferred; });
  if (remembered != kept.end()) candidates.push_back({*remembered, true});
  for (const auto& endpoint : kept) {
    // With A, B, C kept and B preferred, the result is B without a probe, then A and C. An unknown
    // preference leaves A, B, C.
    if (remembered == kept.end() || endpoint.url != remembered->url) candidates.push_back({endpoint, false});
  }
  return candidates;
}

bool DirectEndpointFallback::isTransportFailure(const std::exception& error) {
  if (dynamic_cast<const DirectEndpointFallbackError*>(&error) != nullptr) return true;
  return DirectLanRouteFallbackPolicy::shouldFallback(error);
}

}  // namespace kestrova
