#pragma once

#include <string_view>

#include "phone/connectivity/DirectRoutingDiagnostic.h"

namespace kestrova {

struct URLComponents;

// Diagnoses an endpoint of a paired computer from its address alone: no name lookup, no traffic.
// Usable endpoints are http or https URLs with a non-empty host; their host is classified as
// loopback, unspecified, local network (private or link-local IPv4, fe80::/10, fc00::/7, ".local"),
// global IPv6 (2000::/3), public IPv4 (every other dotted quad) or a host name (anything else,
// the IPv4-mapped IPv6 form included). Both operations are pure: the same endpoint and date give
// equal diagnostics.
class DirectRoutingDiagnostics {
 public:
  // The text is trimmed of white space first; a text that is no URL is an invalid endpoint.
  static DirectRoutingDiagnostic evaluate(std::string_view endpointText, Date now);
  static DirectRoutingDiagnostic evaluate(const URLComponents& endpoint, Date now);
};

}  // namespace kestrova
