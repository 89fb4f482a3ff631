#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "phone/connectivity/OriginRouteCandidate.h"
#include "phone/connectivity/OriginRouteManager.h"
#include "phone/lan/DirectEndpointListRefresher.h"
#include "phone/lan/DirectLanAppGroupConfigReader.h"
#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/lan/DirectLanRelayRejected.h"
#include "phone/lan/DirectRouteBackgroundQueue.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/relay/DirectRelayCredentials.h"
#include "phone/relay/DirectRelayCredentialsRefresher.h"

namespace kestrova {

// Runs one phone-side request over the routes to one origin's Mac: its LAN addresses, its public
// addresses and the relay, chosen by the origin route manager within selectionBudget. A plain
// value without state of its own: copies share the refreshers and the manager, and an executor may
// be built for a single call.
class DirectLanAppGroupRouteExecutor {
 public:
  static constexpr double selectionBudget = 5.0;  // seconds the manager may spend choosing a route
  // Minimum intervals (seconds) of the refreshes the executor starts by itself.
  static constexpr double backgroundRefreshInterval = 300;       // relay credentials
  static constexpr double endpointListPeriodicInterval = 21600;  // also the age at which the list is due
  static constexpr double endpointListAfterRelayInterval = 120;
  static constexpr double endpointListAfterPathChangeInterval = 60;
  static constexpr double endpointListMaintenanceInterval = 3600;

  using CredentialsFetcher = std::function<std::optional<DirectRelayCredentials>(const DirectLanEndpointConfig&)>;
  using EndpointListFetcher = std::function<std::optional<DirectEndpointList>(const DirectLanEndpointConfig&)>;

  struct Route {
    OriginRouteCandidate route;
    DirectLanEndpointConfig config;
  };

  struct Options {
    std::shared_ptr<DirectRelayCredentialsRefresher> credentialsRefresher;  // default: the scope's shared one
    CredentialsFetcher credentialsFetcher;      // default: DirectRelayCredentialsClient, process sequence store
    OriginRouteManager::Probe probe;            // with no manager: a manager of this executor's own
    std::shared_ptr<DirectEndpointListRefresher> endpointListRefresher;  // default: the scope's shared one
    EndpointListFetcher endpointListFetcher;    // default: DirectEndpointListClient, process sequence store
    // Default: OriginRouteManager::shared(); then the first perform in the process also starts the
    // address-list refresh after network changes (DirectLanPathChangeRefresh::installOnce).
    std::shared_ptr<OriginRouteManager> manager;
    std::shared_ptr<DirectRouteBackgroundQueue> background;  // default: the process's queue
  };

  explicit DirectLanAppGroupRouteExecutor(DirectLanAppGroupConfigReader reader, Options options = {});

  // Every stored address merged with the configured endpoint, LAN before public, one route per URL
  // (the first after that ordering wins, so an address listed as both stays a LAN route), each with
  // the primary configuration at its address; then, with includeRelay, the relay route last when a
  // relay is configured (its URL the relay base URL). Unreadable stored addresses count as none; the
  // primary configuration's and the relay configuration's errors are thrown.
  std::vector<Route> routes(bool includeRelay) const;

  // One successful run of `operation` on a route the manager chose. Errors: the route list's; the
  // manager's noRoute as DirectEndpointFallbackError::noEndpoints, offline as URLError
  // notConnectedToInternet, unreachable as URLError cannotConnectToHost; an error on a direct route
  // that is no transport failure at once and unchanged; such an error on the relay route as
  // DirectLanRelayRejected. Transport failures move on to the next route.
  template <class Operation>
  auto performOverRoutes(bool includeRelay, Operation&& operation) const
      -> std::invoke_result_t<Operation&, const DirectLanEndpointConfig&> {
    using Value = std::invoke_result_t<Operation&, const DirectLanEndpointConfig&>;
    std::optional<Value> value;
    performOverRoutesErased(includeRelay, [&](const DirectLanEndpointConfig& config) { value.emplace(operation(config)); });
    return std::move(*value);
  }

  // The entry for callers: runs the maintenance hooks, then `operation` over every route, the relay
  // included. A refusal on the relay reaches the caller as its own error, except a 401, which is
  // answered by at most one more run over the relay: at once when the stored token changed since
  // the refused request (and is not expired), or after a credentials refresh when the stored token
  // has expired and the refresh succeeds. That decision waits for a credentials refresh of this
  // process that is running then, and reads the token's lifetime before the token, so a renewal
  // writing them meanwhile (token first) never makes a renewed token look refused. A success over
  // the relay brings the next address-list refresh forward (120 s minimum interval).
  //
  // A stop requested through `stop` is never a route failure: the run it interrupts ends the call
  // with its own error, no further route is tried and no 401 is recovered, and a route that would be
  // tried after the stop is not: the call ends with URLError cancelled instead. (The route race
  // itself, the probes of at most selectionBudget, is not cut short.)
  template <class Operation>
  auto perform(Operation&& operation, std::stop_token stop = {}) const
      -> std::invoke_result_t<Operation&, const DirectLanEndpointConfig&> {
    using Value = std::invoke_result_t<Operation&, const DirectLanEndpointConfig&>;
    std::optional<Value> value;
    performErased([&](const DirectLanEndpointConfig& config) { value.emplace(operation(config)); }, stop);
    return std::move(*value);
  }

  // What perform does before routing, at `now`: starts a credentials refresh (300 s) when the
  // stored token is past half its lifetime, and an address-list refresh (21600 s) when the last
  // attempt is at least 21600 s old (never when there was none or it lies after `now`). Both run
  // on the background queue; this returns at once.
  void runMaintenanceHooks(Date now) const;

  // The address list fetched over every route and stored, through the scope's refresher; skipped
  // without the app group's defaults. Never throws: failures are outcomes.
  DirectEndpointListRefreshOutcome refreshEndpointList(double minimumInterval, Date now) const;
  // The relay credentials fetched (over the direct routes only, or every route) and stored, through
  // the scope's refresher; skipped without the defaults, notConfigured when the Mac has none. A 401
  // of the relay (the stored token refused, the very case a refresh mends) counts as a failure of
  // the relay route only: a direct route still slow to answer its probe when the relay's turn came
  // may yet carry the fetch, and the relay's refusal is the outcome only when none does.
  DirectRelayCredentialsRefreshOutcome refreshRelayCredentials(bool overDirectOnly, double minimumInterval) const;
  // For the host application: the credentials when past half their lifetime (300 s), then the
  // address list (3600 s), waiting for each.
  void performBackgroundMaintenance() const;

  // A 401 from the downloader or the mutation client; nothing else (a DirectLanRelayRejected
  // included: unwrap it first).
  static bool isUnauthorized(const std::exception& error);
  static bool isUnauthorized(const std::exception_ptr& error);

  const DirectLanAppGroupConfigReader& reader() const { return reader_; }
  const std::shared_ptr<DirectRelayCredentialsRefresher>& credentialsRefresher() const { return credentialsRefresher_; }
  const std::shared_ptr<DirectEndpointListRefresher>& endpointListRefresher() const { return endpointListRefresher_; }
  OriginRouteManager& manager() const { return *manager_; }

 private:
  // The winning route's kind, for the follow-up work after a relay success.
  using ErasedOperation = std::function<void(const DirectLanEndpointConfig&)>;
  // With `relayUnauthorizedFailsTheRouteOnly`, a DirectLanRelayRejected of a 401 is a route failure
  // (the next route is tried) rather than the call's end.
  V3RouteKind performOverRoutesErased(bool includeRelay, const ErasedOperation& operation, std::stop_token stop = {},
                                      bool relayUnauthorizedFailsTheRouteOnly = false) const;
  void performErased(const ErasedOperation& operation, std::stop_token stop) const;
  void runAgainOverRelay(const DirectLanEndpointConfig& relay, const ErasedOperation& operation, std::stop_token stop) const;
  void scheduleEndpointListRefresh(double minimumInterval) const;
  DirectEndpointListRefreshOutcome fetchAndStoreEndpointList(const DirectEndpointListStore& store) const;
  DirectRelayCredentialsRefreshOutcome fetchAndStoreRelayCredentials(bool overDirectOnly) const;

  DirectLanAppGroupConfigReader reader_;
  std::shared_ptr<DirectRelayCredentialsRefresher> credentialsRefresher_;
  CredentialsFetcher credentialsFetcher_;
  std::shared_ptr<DirectEndpointListRefresher> endpointListRefresher_;
  EndpointListFetcher endpointListFetcher_;
  std::shared_ptr<OriginRouteManager> manager_;
  std::shared_ptr<DirectRouteBackgroundQueue> background_;
  // On the process's route manager, perform makes sure the address lists follow network changes.
  bool reactsToPathChanges_ = false;
};

}  // namespace kestrova
