/*
 * Checks a received address list as a whole before the phone may use it. The cheap checks on count
 * and time come first, then each endpoint is parsed, and the first failure throws, so one bad
 * endpoint refuses the entire list.
 */
#include "phone/lan/DirectEndpointListRules.h"

#include <algorithm>
#include <string>

#include "phone/lan/DirectEndpointListError.h"
#include "core/pairing/DirectPairingURL.h"

namespace kestrova {
namespace {

bool isAcceptedEndpoint(const DirectPairingEndpoint& endpoint) {
  // Measured in bytes before parsing, so overlong text is never parsed; exactly 200 bytes still
  // passes.
  if (endpoint.url.size() > DirectEndpointListRules::maximumURLBytes) return false;
  const auto url = DirectPairingURL::parse(endpoint.url);
  if (!url || !url->scheme || !url->host || url->host->empty()) return false;
  const std::string_view https = "https";
  // The four-iterator form also compares lengths, so "http" fails. Setting bit 0x20 lowers a
  // letter: 'H' (0x48) becomes 'h' (0x68).
  return std::equal(url->scheme->begin(), url->scheme->end(), https.begin(), https.end(),
                    [](char written, char expected) { return (written | 0x20) == expected; });
}

}  // namespace

void DirectEndpointListRules::validate(const DirectEndpointList& list) {
  if (list.endpoints.empty()) throw DirectEndpointListError::invalidList("empty");
  if (list.endpoints.size() > maximumEndpoints) {
    throw DirectEndpointListError::invalidList("too many endpoints (" + std::to_string(list.endpoints.size()) + ")");
  }
  if (list.generatedAt < 1) throw DirectEndpointListError::invalidList("generatedAt");
  for (const auto& endpoint : list.endpoints) {
    if (!isAcceptedEndpoint(endpoint)) throw DirectEndpointListError::invalidList("endpoint " + endpoint.url);
  }
}

}  // namespace kestrova
