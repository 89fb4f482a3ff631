#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/connectivity/OriginRouteCandidate.h"
#include "core/connectivity/OriginRouteManager.h"
#include "core/lan/DirectEndpointListRefresher.h"
#include "core/lan/DirectLanAppGroupConfigReader.h"
#include "core/lan/DirectLanEndpointConfig.h"
#include "core/lan/DirectLanRelayRejected.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/relay/DirectRelayCredentials.h"
#include "core/relay/DirectRelayCredentialsRefresher.h"

namespace kestrova {

// Runs one phone-side request over the routes to one origin's Mac: its LAN addresses, its public
// addresses and the relay, chosen by the origin route manager within selectionBudget. A plain
// value without state of its own: copies share the refreshers and the manager, and an executor may
// be built for a single call.
class DirectLanAppGroupRouteExecutor {
 public:
  static constexpr double selectionBudget = 5.0;  // seconds the manager may spend choosing a route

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
    std::shared_ptr<OriginRouteManager> manager;  // default: OriginRouteManager::shared()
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

  // A 401 from the downloader or the mutation client; nothing else (a DirectLanRelayRejected
  // included: unwrap it first).
  static bool isUnauthorized(const std::exception& error);

  const DirectLanAppGroupConfigReader& reader() const { return reader_; }
  const std::shared_ptr<DirectRelayCredentialsRefresher>& credentialsRefresher() const { return credentialsRefresher_; }
  const std::shared_ptr<DirectEndpointListRefresher>& endpointListRefresher() const { return endpointListRefresher_; }
  OriginRouteManager& manager() const { return *manager_; }

 private:
  // The winning route's kind, for the follow-up work after a relay success.
  V3RouteKind performOverRoutesErased(bool includeRelay,
                                      const std::function<void(const DirectLanEndpointConfig&)>& operation) const;

  DirectLanAppGroupConfigReader reader_;
  std::shared_ptr<DirectRelayCredentialsRefresher> credentialsRefresher_;
  CredentialsFetcher credentialsFetcher_;
  std::shared_ptr<DirectEndpointListRefresher> endpointListRefresher_;
  EndpointListFetcher endpointListFetcher_;
  std::shared_ptr<OriginRouteManager> manager_;
};

}  // namespace kestrova
