/*
 * Turns one request into an ordered list of routes (direct addresses first, relay last), lets the
 * route manager pick among them, and translates what comes back into the errors callers expect. A
 * refused relay run travels internally as DirectLanRelayRejected, carrying the token it used, so
 * that performErased can tell an outdated token from a refused current one and run once more.
 * Credential and address-list refreshes go through the same route code but below performErased, so
 * they trigger neither its hooks nor its 401 recovery. Configuration is asked of the reader again
 * at each step, which is how a token saved by a refresh reaches the next run.
 */
#include "phone/lan/DirectLanAppGroupRouteExecutor.h"

#include <algorithm>

#include "phone/connectivity/OriginRouteError.h"
#include "phone/connectivity/SystemNetworkPathSource.h"
#include "phone/lan/DirectEndpointFallback.h"
#include "phone/lan/DirectEndpointListClient.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/lan/DirectLanPathChangeRefresh.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/relay/DirectRelayCredentialsClient.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "platform/net/URLError.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace {

// The process-wide store lives for the whole process: shared without ownership.
std::shared_ptr<DirectPairedRequestSequencing> processSequenceStore() {
  // An aliasing pointer with an empty owner: it is non-null but has no reference count, so
  // dropping the last copy destroys nothing.
  return std::shared_ptr<DirectPairedRequestSequencing>(std::shared_ptr<void>(), &DirectPairedRequestSequenceStore::shared());
}

// Rethrowing is the way to look inside an exception_ptr. Something thrown that is no
// std::exception counts as no transport failure, so it ends the call instead of moving on to the
// next route.
bool isTransportFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return DirectEndpointFallback::isTransportFailure(failure);
  } catch (...) {
    return false;
  }
}

// A refusal on the relay is described by the error it wraps.
std::string descriptionOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DirectLanRelayRejected& rejected) {
    // Recurses, so a refusal wrapped more than once still yields the innermost text.
    return descriptionOf(rejected.underlying());
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

// True only for a 401 wrapped as a relay refusal. A bare 401 from a direct route gives false and
// therefore still ends the call, even where relay 401s are let through to the next route.
bool isRelayUnauthorized(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DirectLanRelayRejected& rejected) {
    return DirectLanAppGroupRouteExecutor::isUnauthorized(rejected.underlying());
  } catch (...) {
    return false;
  }
}

// Any kind other than lan is treated as public.
V3RouteKind routeKind(DirectPairingEndpointKind kind) {
  return kind == DirectPairingEndpointKind::lan ? V3RouteKind::lan : V3RouteKind::publicInternet;
}

}  // namespace

// `reader` is moved into reader_ first, and the shared refreshers are then looked up with
// reader_.scope(), not with the emptied parameter. This relies on reader_ being declared before
// them in the class, since members are initialized in declaration order.
DirectLanAppGroupRouteExecutor::DirectLanAppGroupRouteExecutor(DirectLanAppGroupConfigReader reader, Options options)
    : reader_(std::move(reader)),
      credentialsRefresher_(options.credentialsRefresher ? std::move(options.credentialsRefresher)
                                                         : DirectRelayCredentialsRefresher::shared(reader_.scope())),
      credentialsFetcher_(std::move(options.credentialsFetcher)),
      endpointListRefresher_(options.endpointListRefresher ? std::move(options.endpointListRefresher)
                                                           : DirectEndpointListRefresher::shared(reader_.scope())),
      endpointListFetcher_(std::move(options.endpointListFetcher)),
      manager_(std::move(options.manager)),
      background_(options.background ? std::move(options.background) : DirectRouteBackgroundQueue::shared()) {
  if (!credentialsFetcher_) {
    credentialsFetcher_ = [](const DirectLanEndpointConfig& config) {
      return DirectRelayCredentialsClient(config, processSequenceStore()).fetch(SystemClock::shared().now());
    };
  }
  if (!endpointListFetcher_) {
    endpointListFetcher_ = [](const DirectLanEndpointConfig& config) {
      return DirectEndpointListClient(config, processSequenceStore()).fetch();
    };
  }
  // A probe counts only when no manager was passed; with both, the given manager is kept and the
  // probe is not used.
  if (!manager_ && options.probe) {
    // Remembers routes in memory only, for as long as this executor and its copies live.
    manager_ = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), SystemNetworkPathSource::shared(),
                                                    std::move(options.probe));
  }
  // Neither a manager nor a probe was given. Only this branch sets reactsToPathChanges_, so an
  // executor with its own manager never installs the process-wide path-change refresh.
  if (!manager_) {
    manager_ = std::shared_ptr<OriginRouteManager>(std::shared_ptr<void>(), &OriginRouteManager::shared());
    reactsToPathChanges_ = true;
  }
}

std::vector<DirectLanAppGroupRouteExecutor::Route> DirectLanAppGroupRouteExecutor::routes(bool includeRelay) const {
  // Read outside the try: without a valid primary configuration there is nothing to build routes
  // from, so its error ends the call, while a failure to read the candidates falls back to this
  // one address.
  const DirectLanEndpointConfig base = reader_.endpointConfig();
  std::vector<DirectPairingEndpoint> candidates;
  try {
    candidates = reader_.endpointCandidates();
  } catch (const std::exception&) {
    // The fallback is labelled lan whatever the address is, since the configuration carries no
    // kind.
    candidates = {DirectPairingEndpoint{DirectPairingEndpointKind::lan, base.baseURL}};
  }

  std::vector<Route> list;
  for (const auto& endpoint : DirectPairingEndpoint::ordered(candidates)) {
    // Compares the URL alone, not the kind. Candidates ordered as lan A, public A, public B become
    // two routes: A as lan and B as publicInternet.
    const bool repeated = std::any_of(list.begin(), list.end(), [&](const Route& route) { return route.route.url == endpoint.url; });
    if (repeated) continue;
    // Only the address differs between direct routes; token, encrypted transport and certificate
    // pin are those of the primary endpoint.
    DirectLanEndpointConfig config = base;
    config.baseURL = endpoint.url;
    list.push_back({OriginRouteCandidate(routeKind(endpoint.kind), endpoint.url), std::move(config)});
  }

  if (includeRelay) {
    if (auto relay = reader_.relayEndpointConfig()) {
      // Copied out before the configuration is moved into the list on the next line.
      const std::string url = relay->relayTransport ? relay->relayTransport->relayBaseURL : relay->baseURL;
      list.push_back({OriginRouteCandidate(V3RouteKind::relay, url), std::move(*relay)});
    }
  }
  return list;
}

V3RouteKind DirectLanAppGroupRouteExecutor::performOverRoutesErased(bool includeRelay, const ErasedOperation& operation,
                                                                    std::stop_token stop,
                                                                    bool relayUnauthorizedFailsTheRouteOnly) const {
  // Must stay alive and unchanged until the manager returns: `table` holds pointers to the
  // configurations inside it.
  const auto list = routes(includeRelay);
  std::vector<OriginRouteCandidate> candidates;
  std::vector<std::pair<OriginRouteCandidate, const DirectLanEndpointConfig*>> table;  // the first configuration wins
  for (const auto& route : list) {
    candidates.push_back(route.route);
    const bool known = std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.first == route.route; });
    if (!known) table.emplace_back(route.route, &route.config);
  }
  // The legacy scope has no identifier to offer, so the manager is given no origin for it.
  const std::optional<std::string> origin =
      reader_.scope().isLegacy() ? std::nullopt : std::optional<std::string>(reader_.scope().domainIdentifier);

  // Runs the operation on the candidate the manager hands over. That candidate must equal one from
  // `candidates`, because the lookup result is used without a check.
  const auto runOn = [&](const OriginRouteCandidate& candidate) {
    const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& known) { return known.first == candidate; });
    const DirectLanEndpointConfig& config = *entry->second;
    if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
    try {
      operation(config);
      return true;
    } catch (const std::exception& error) {
      // After a stop the error leaves unwrapped, so performErased does not take it for a relay
      // refusal and starts no recovery.
      if (stop.stop_requested()) throw;
      // Errors of direct routes and transport failures keep their type, which isRouteFailure needs
      // to decide whether another route is tried. What remains is an answer from the relay route
      // that the operation rejected.
      if (candidate.kind != V3RouteKind::relay || DirectEndpointFallback::isTransportFailure(error)) throw;
      // The token this very run used, not the one stored now: performErased compares the two to
      // see whether a renewal happened in between.
      std::optional<std::string> token;
      if (config.relayTransport) token = config.relayTransport->relayAccessToken;
      throw DirectLanRelayRejected(std::current_exception(), token);
    }
  };

  try {
    // Once the caller asked to stop, no error is a route failure: the manager tries nothing more.
    const auto isRouteFailure = [&](const std::exception_ptr& error) {
      if (stop.stop_requested()) return false;
      return isTransportFailure(error) || (relayUnauthorizedFailsTheRouteOnly && isRelayUnauthorized(error));
    };
    const V3RouteKind winner = manager_->perform(origin, candidates, selectionBudget, isRouteFailure, runOn).route.kind;
    if (winner == V3RouteKind::relay) scheduleEndpointListRefresh(endpointListAfterRelayInterval);
    // Reached only after a successful run. A DirectLanRelayRejected is not caught below and passes
    // to the caller of this method.
    return winner;
  } catch (const OriginRouteError& error) {
    switch (error.errorCase()) {
      case OriginRouteError::Case::noRoute:
        throw DirectEndpointFallbackError::noEndpoints();
      case OriginRouteError::Case::offline:
        throw URLError(URLErrorCode::notConnectedToInternet, "The Internet connection appears to be offline.");
      case OriginRouteError::Case::unreachable:
        break;
    }
    throw URLError(URLErrorCode::cannotConnectToHost, "Could not connect to the server.");
  }
}

void DirectLanAppGroupRouteExecutor::performErased(const ErasedOperation& operation, std::stop_token stop) const {
  // Comes before routing, so path changes are followed even when this first request fails.
  if (reactsToPathChanges_) DirectLanPathChangeRefresh::installOnce();
  runMaintenanceHooks(SystemClock::shared().now());
  try {
    performOverRoutesErased(true, operation, stop);
  } catch (const DirectLanRelayRejected& rejected) {
    // Unwraps the refusal, so callers see the operation's own error. Only a 401 without a stop
    // goes on to the recovery below.
    if (!isUnauthorized(rejected.underlying()) || stop.stop_requested()) std::rethrow_exception(rejected.underlying());
    const auto credentials = reader_.relayCredentialsStore();
    // Whole credentials only: a renewal of this process is waited for, and the lifetime is read
    // (once) before the token, since a save writes the token first. In the other order a renewal
    // landing between the reads paired the refused token with the new lifetime, and the call ended
    // with a 401 that the renewed token would have passed.
    credentialsRefresher_->awaitRunningRefresh();
    const bool expired = credentials && credentials->isTokenExpired(SystemClock::shared().now());
    if (auto relay = reader_.relayEndpointConfig(); relay && credentials && !expired) {
      const std::optional<std::string> token = relay->relayTransport ? relay->relayTransport->relayAccessToken : std::nullopt;
      // Another request renewed the token meanwhile: the refused one is simply out of date.
      if (token != rejected.relayAccessToken()) return runAgainOverRelay(*relay, operation, stop);
    }
    if (expired) {
      // An interval of 0 asks for a refresh however recent the last one was, since the request
      // cannot succeed with an expired token. The direct routes and the relay may both carry it.
      const auto outcome = refreshRelayCredentials(false, 0);
      if (outcome.outcome == DirectRelayCredentialsRefreshOutcome::Case::refreshed) {
        if (const auto relay = reader_.relayEndpointConfig()) return runAgainOverRelay(*relay, operation, stop);
      }
    }
    // The original 401, when the token is current and unchanged, when no relay or credentials are
    // configured, or when the refresh ended in anything but `refreshed`.
    std::rethrow_exception(rejected.underlying());
  }
}

// Calls the operation directly, past the manager and the wrapping in runOn. A second 401 therefore
// goes straight to the caller, which limits the recovery to one extra run.
void DirectLanAppGroupRouteExecutor::runAgainOverRelay(const DirectLanEndpointConfig& relay, const ErasedOperation& operation,
                                                       std::stop_token stop) const {
  if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
  operation(relay);
  scheduleEndpointListRefresh(endpointListAfterRelayInterval);
}

void DirectLanAppGroupRouteExecutor::runMaintenanceHooks(Date now) const {
  if (const auto credentials = reader_.relayCredentialsStore(); credentials && credentials->needsRefresh(now)) {
    // Captures a copy, because this executor may be gone before the job runs; the copy shares the
    // same refreshers and manager.
    background_->post([executor = *this] { executor.refreshRelayCredentials(false, backgroundRefreshInterval); });
  }
  const auto store = reader_.endpointListStore();
  if (!store) return;
  const auto lastAttempt = store->lastAttemptAt();
  if (!lastAttempt) return;
  // An attempt 21599 s ago returns here, one 21600 s ago goes on. A last attempt later than `now`
  // gives a negative age and returns too.
  if (std::chrono::duration<double>(now - *lastAttempt).count() < endpointListPeriodicInterval) return;
  scheduleEndpointListRefresh(endpointListPeriodicInterval);
}

void DirectLanAppGroupRouteExecutor::scheduleEndpointListRefresh(double minimumInterval) const {
  background_->post([executor = *this, minimumInterval] {
    // The time is taken when the job runs, not when it was posted, so waiting in the queue counts
    // towards the minimum interval.
    executor.refreshEndpointList(minimumInterval, SystemClock::shared().now());
  });
}

DirectEndpointListRefreshOutcome DirectLanAppGroupRouteExecutor::refreshEndpointList(double minimumInterval, Date now) const {
  const auto store = reader_.endpointListStore();
  if (!store) return DirectEndpointListRefreshOutcome::skipped();
  // The fetch refers to the local `store`, so it is valid only during this call.
  return endpointListRefresher_->refresh(*store, minimumInterval, now, [&] { return fetchAndStoreEndpointList(*store); });
}

DirectEndpointListRefreshOutcome DirectLanAppGroupRouteExecutor::fetchAndStoreEndpointList(
    const DirectEndpointListStore& store) const {
  std::optional<DirectEndpointList> list;
  try {
    list = performOverRoutes(true, [&](const DirectLanEndpointConfig& config) { return endpointListFetcher_(config); });
  } catch (...) {
    return DirectEndpointListRefreshOutcome::failed(descriptionOf(std::current_exception()));
  }
  // The run succeeded but brought no list, which is kept apart from a failure to reach the Mac.
  if (!list) return DirectEndpointListRefreshOutcome::notSupported();
  try {
    return store.apply(*list);
  } catch (const std::exception& error) {
    return DirectEndpointListRefreshOutcome::failed(error.what());
  }
}

DirectRelayCredentialsRefreshOutcome DirectLanAppGroupRouteExecutor::refreshRelayCredentials(bool overDirectOnly,
                                                                                             double minimumInterval) const {
  return credentialsRefresher_->refresh(minimumInterval, SystemClock::shared().now(),
                                        [&] { return fetchAndStoreRelayCredentials(overDirectOnly); });
}

DirectRelayCredentialsRefreshOutcome DirectLanAppGroupRouteExecutor::fetchAndStoreRelayCredentials(bool overDirectOnly) const {
  const auto store = reader_.relayCredentialsStore();
  if (!store) return DirectRelayCredentialsRefreshOutcome::skipped();
  std::optional<DirectRelayCredentials> credentials;
  try {
    // Uses performOverRoutesErased rather than performErased, whose 401 recovery would ask for a
    // credentials refresh from within this one. The empty stop token means the fetch is never
    // cancelled.
    performOverRoutesErased(
        !overDirectOnly, [&](const DirectLanEndpointConfig& config) { credentials = credentialsFetcher_(config); }, {},
        true);
  } catch (...) {
    return DirectRelayCredentialsRefreshOutcome::failed(descriptionOf(std::current_exception()));
  }
  if (!credentials) return DirectRelayCredentialsRefreshOutcome::notConfigured();
  try {
    store->save(*credentials, SystemClock::shared().now());
  } catch (const std::exception& error) {
    return DirectRelayCredentialsRefreshOutcome::failed(error.what());
  }
  return DirectRelayCredentialsRefreshOutcome::refreshed(credentials->expiresAt);
}

void DirectLanAppGroupRouteExecutor::performBackgroundMaintenance() const {
  if (const auto credentials = reader_.relayCredentialsStore();
      credentials && credentials->needsRefresh(SystemClock::shared().now())) {
    // Done before the address list, so that a list fetch over the relay already reads the renewed
    // token. The outcome is not examined: the list is refreshed even if this fails.
    refreshRelayCredentials(false, backgroundRefreshInterval);
  }
  refreshEndpointList(endpointListMaintenanceInterval, SystemClock::shared().now());
}

bool DirectLanAppGroupRouteExecutor::isUnauthorized(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return isUnauthorized(failure);
  } catch (...) {
    return false;
  }
}

// The status counts only together with the invalidHTTPStatus case, and only 401 matches: a 403
// gives false, as does any other exception type.
bool DirectLanAppGroupRouteExecutor::isUnauthorized(const std::exception& error) {
  if (const auto* download = dynamic_cast<const DirectLanSnapshotDownloaderError*>(&error)) {
    return download->errorCase() == DirectLanSnapshotDownloaderError::Case::invalidHTTPStatus && download->statusCode() == 401;
  }
  if (const auto* mutation = dynamic_cast<const DirectLanMutationClientError*>(&error)) {
    return mutation->errorCase() == DirectLanMutationClientError::Case::invalidHTTPStatus && mutation->statusCode() == 401;
  }
  return false;
}

}  // namespace kestrova
