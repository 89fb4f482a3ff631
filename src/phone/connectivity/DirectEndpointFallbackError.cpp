/*
 * Builds the two failures of trying a computer's addresses, pairing each case with a finished
 * sentence for what().
 */
#include "phone/connectivity/DirectEndpointFallbackError.h"

#include "platform/net/URLComponents.h"

namespace kestrova {

DirectEndpointFallbackError DirectEndpointFallbackError::unreachable(std::string url) {
  const auto parts = URLComponents::parse(url);
  const std::string host = parts && parts->host && !parts->host->empty() ? parts->decodedHost() : url;
  return DirectEndpointFallbackError(Case::unreachable, url, "The computer did not answer at " + host + ".");
}

DirectEndpointFallbackError DirectEndpointFallbackError::noEndpoints() {
  return DirectEndpointFallbackError(Case::noEndpoints, "", "No computer address is configured.");
}

}  // namespace kestrova
