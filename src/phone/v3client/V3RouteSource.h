#pragma once

#include <vector>

#include "phone/v3client/V3RouteCandidate.h"

namespace kestrova {

// Where the route planner gets the Mac's routes from, in order of preference. May be asked from
// several threads at once.
class V3RouteSource {
 public:
  virtual ~V3RouteSource() = default;
  // The implementation's own errors (a missing pairing, say) pass to the planner's caller unchanged.
  virtual std::vector<V3RouteCandidate> candidates() const = 0;
};

// A fixed list of routes, handed out unchanged; never fails.
class V3StaticRouteSource final : public V3RouteSource {
 public:
  explicit V3StaticRouteSource(std::vector<V3RouteCandidate> routes) : routes_(std::move(routes)) {}
  std::vector<V3RouteCandidate> candidates() const override { return routes_; }

 private:
  std::vector<V3RouteCandidate> routes_;
};

}  // namespace kestrova
