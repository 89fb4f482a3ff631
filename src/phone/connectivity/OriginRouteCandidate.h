#pragma once

#include <functional>
#include <optional>
#include <string>

#include "phone/connectivity/V3RouteKind.h"

namespace kestrova {

// One way to reach a paired computer: the base URL the caller's operation uses and the URL whose
// host and port the reachability probe connects to (the base URL unless given).
struct OriginRouteCandidate {
  V3RouteKind kind = V3RouteKind::lan;
  std::string url;
  std::string probeURL;

  OriginRouteCandidate() = default;
  OriginRouteCandidate(V3RouteKind routeKind, std::string baseURL, std::optional<std::string> probe = std::nullopt)
      : kind(routeKind), url(std::move(baseURL)), probeURL(probe ? std::move(*probe) : url) {}

  friend bool operator==(const OriginRouteCandidate&, const OriginRouteCandidate&) = default;
};

}  // namespace kestrova
