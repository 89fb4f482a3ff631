#pragma once

#include <optional>
#include <string>

#include "phone/connectivity/V3RouteKind.h"
#include "platform/time/Date.h"

namespace kestrova {

// The one route by which a client last reached its computer, with the network path it was on.
struct V3RoutePreferenceRecord {
  V3RouteKind kind = V3RouteKind::lan;
  std::string url;                           // absolute URL text
  Date succeededAt;                          // when the route last succeeded
  std::optional<std::string> pathSignature;  // V3NetworkPathSignature text at that moment

  friend bool operator==(const V3RoutePreferenceRecord&, const V3RoutePreferenceRecord&) = default;
};

}  // namespace kestrova
