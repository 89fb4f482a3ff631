#pragma once

#include <string>

#include "phone/connectivity/V3RouteKind.h"
#include "platform/time/Date.h"

namespace kestrova {

// The route by which a computer was last reached on one network.
struct OriginRouteRecord {
  V3RouteKind kind = V3RouteKind::lan;
  std::string url;   // absolute URL text
  Date succeededAt;  // when an operation last succeeded over it

  friend bool operator==(const OriginRouteRecord&, const OriginRouteRecord&) = default;
};

}  // namespace kestrova
