#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "phone/connectivity/OriginRouteManager.h"
#include "phone/v3client/V3RouteCandidate.h"
#include "phone/v3client/V3RouteSource.h"

namespace kestrova {

// Chooses the route of one V3 attempt: hands the source's candidates, with a time budget, to the
// origin route manager, which races their reachability, remembers the winner per origin and runs
// the attempt on it, moving on to another route after a route failure (isRouteFailure). The
// planner adds no retry or timer of its own; it translates candidates and errors between the two.
// Holds no mutable state: any number of perform() calls may run at once.
class V3RoutePlanner {
 public:
  static constexpr double defaultSelectionBudget = 5.0;  // seconds

  template <class T>
  struct Result {
    T value;
    V3RouteCandidate route;
  };

  // `manager` must outlive the planner. `origin`: the paired computer these routes lead to; none
  // for the legacy scope.
  V3RoutePlanner(std::shared_ptr<const V3RouteSource> source, OriginRouteManager& manager,
                 double budget = defaultSelectionBudget, std::optional<std::string> origin = std::nullopt);

  // Runs operation(candidate) on the route the manager chooses and returns its value with that
  // candidate. Candidates of the same kind and URL count once (the first). Throws:
  //   the source's error unchanged;
  //   V3TransportError(noRoute) when the source gives no candidate;
  //   V3TransportError(timedOut) when the manager finds the path offline or no route reachable;
  //   an operation error that isRouteFailure refuses, at once and unchanged;
  //   when every route failed: the last route failure of the operation.
  template <class Operation>
  auto perform(Operation&& operation) const -> Result<std::invoke_result_t<Operation&, const V3RouteCandidate&>> {
    using Value = std::invoke_result_t<Operation&, const V3RouteCandidate&>;
    std::optional<Value> value;
    V3RouteCandidate route = performErased([&](const V3RouteCandidate& candidate) { value.emplace(operation(candidate)); });
    return Result<Value>{std::move(*value), std::move(route)};
  }

  // Whether another route may cure the failure, first match wins:
  //   V3TransportError httpStatus: a status of 500 or more; timedOut and noRoute: yes; any other
  //   V3TransportError: no; a V3Error the agent sent: no; a cancelled load (URLError cancelled):
  //   no; anything else: DirectEndpointFallback::isTransportFailure (network and connection
  //   failures and server errors of the direct clients); an error that is no std::exception: no.
  static bool isRouteFailure(const std::exception_ptr& error);

  const V3RouteSource& source() const { return *source_; }
  double budget() const { return budget_; }
  const std::optional<std::string>& origin() const { return origin_; }

 private:
  V3RouteCandidate performErased(const std::function<void(const V3RouteCandidate&)>& operation) const;

  std::shared_ptr<const V3RouteSource> source_;
  OriginRouteManager& manager_;
  double budget_;
  std::optional<std::string> origin_;
};

}  // namespace kestrova
