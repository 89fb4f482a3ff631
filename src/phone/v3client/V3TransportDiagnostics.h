#pragma once

#include <cstdint>
#include <optional>

#include "phone/connectivity/V3RouteKind.h"

namespace kestrova {

// What the V3 transport has seen of its exchanges, for diagnostics: only exchanges that received
// an HTTP answer count, refused statuses included.
struct V3TransportDiagnostics {
  std::int64_t requestCount = 0;
  std::int64_t reusedConnectionCount = 0;  // answers that came over a connection kept from before
  std::optional<V3RouteKind> lastRouteKind;
  std::optional<int> lastStatusCode;
  std::optional<std::int64_t> lastMilliseconds;  // from sending to the whole answer, truncated

  friend bool operator==(const V3TransportDiagnostics&, const V3TransportDiagnostics&) = default;
};

}  // namespace kestrova
