/*
 * Translates V3 candidates into the origin candidates that the route manager works with, runs the
 * operation on the one it picks and maps the pick back. Each call builds its own table for this,
 * so concurrent calls share only the source and the manager. The manager receives isRouteFailure
 * as its test for operation errors, and its own two error types leave here as V3TransportError.
 */
#include "phone/v3client/V3RoutePlanner.h"

#include <utility>
#include <vector>

#include "phone/connectivity/DirectEndpointFallbackError.h"
#include "phone/connectivity/OriginRouteError.h"
#include "phone/lan/DirectEndpointFallback.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/net/URLError.h"

namespace kestrova {

V3RoutePlanner::V3RoutePlanner(std::shared_ptr<const V3RouteSource> source, OriginRouteManager& manager, double budget,
                               std::optional<std::string> origin)
    : source_(std::move(source)), manager_(manager), budget_(budget), origin_(std::move(origin)) {}

V3RouteCandidate V3RoutePlanner::performErased(const std::function<void(const V3RouteCandidate&)>& operation) const {
  const std::vector<V3RouteCandidate> candidates = source_->candidates();
  if (candidates.empty()) throw V3TransportError(V3TransportError::Case::noRoute);

  // The manager speaks in origin candidates; the first V3 candidate of each stays the one it stands
  // for. A short list: a linear look-up beats a hash of the whole configuration.
  std::vector<OriginRouteCandidate> originCandidates;
  // The pointers lead into `candidates`, which is const and lives to the end of the call, so they
  // stay valid while the manager runs.
  std::vector<std::pair<OriginRouteCandidate, const V3RouteCandidate*>> table;
  for (const auto& candidate : candidates) {
    OriginRouteCandidate origin(candidate.kind, candidate.url(), candidate.url());
    bool known = false;
    for (const auto& entry : table) known = known || entry.first == origin;
    if (!known) table.emplace_back(origin, &candidate);
    // Moved only after the table has taken its copy. A repeated candidate is still handed on, but
    // looks up to the first one's configuration.
    originCandidates.push_back(std::move(origin));
  }
  const auto lookUp = [&](const OriginRouteCandidate& origin) -> const V3RouteCandidate& {
    for (const auto& entry : table) {
      if (entry.first == origin) return *entry.second;
    }
    // The manager only hands out candidates it was given.
    throw V3TransportError(V3TransportError::Case::noRoute);
  };

  try {
    const auto result = manager_.perform(origin_, originCandidates, budget_, &V3RoutePlanner::isRouteFailure,
                                         [&](const OriginRouteCandidate& origin) {
                                           // The value is kept by perform()'s closure, whose
                                           // emplace replaces that of an earlier run; the `true`
                                           // returned here carries no meaning.
                                           operation(lookUp(origin));
                                           return true;
                                         });
    return lookUp(result.route);
  } catch (const OriginRouteError& error) {
    // Only the manager's own errors are translated; an operation's V3TransportError passes through
    // untouched.
    if (error.errorCase() == OriginRouteError::Case::noRoute) throw V3TransportError(V3TransportError::Case::noRoute);
    throw V3TransportError(V3TransportError::Case::timedOut);
  } catch (const DirectEndpointFallbackError&) {
    throw V3TransportError(V3TransportError::Case::timedOut);
  }
}

bool V3RoutePlanner::isRouteFailure(const std::exception_ptr& error) {
  // Rethrowing is how the type behind the pointer is recovered, so `error` must not be null. The
  // specific handlers have to stand before the std::exception one, which would otherwise take
  // V3TransportError too.
  try {
    std::rethrow_exception(error);
  } catch (const V3TransportError& transport) {
    switch (transport.errorCase()) {
      // So 503 moves on to another route, while 404 does not, nor does 0.
      case V3TransportError::Case::httpStatus: return transport.status() >= 500;
      case V3TransportError::Case::timedOut:
      case V3TransportError::Case::noRoute: return true;
      default: return false;
    }
  } catch (const V3Error&) {
    return false;
  } catch (const URLError& urlError) {
    // Tested before the general check so that a caller's cancellation never starts an attempt
    // elsewhere.
    if (urlError.code() == URLErrorCode::cancelled) return false;
    return DirectEndpointFallback::isTransportFailure(urlError);
  } catch (const std::exception& other) {
    return DirectEndpointFallback::isTransportFailure(other);
  } catch (...) {
    return false;
  }
}

}  // namespace kestrova
