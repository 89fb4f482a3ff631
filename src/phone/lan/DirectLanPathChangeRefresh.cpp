/*
 * Refreshes origins' address lists after a network change, away from the thread that reports it.
 * pathChanged posts a copy of the object to the background queue, where refreshConfiguredOrigins
 * waits, gathers the scopes and runs an executor for those with a readable configuration.
 */
#include "phone/lan/DirectLanPathChangeRefresh.h"

#include <mutex>

#include "phone/connectivity/OriginRouteManager.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/connectivity/OriginRegistry.h"

namespace kestrova {

DirectLanPathChangeRefresh::DirectLanPathChangeRefresh() : DirectLanPathChangeRefresh(Options()) {}

DirectLanPathChangeRefresh::DirectLanPathChangeRefresh(Options options) : options_(std::move(options)) {
  if (options_.appGroupIdentifier.empty()) {
    options_.appGroupIdentifier = std::string(DirectLanAppGroupConfigKeys::defaultAppGroupIdentifier);
  }
  if (!options_.keyStore) {
    // The identifier must be filled in before this, since the key store is looked up by it. The
    // result may still be null, which refreshConfiguredOrigins checks.
    options_.keyStore = DirectLanAppGroupConfigReader::appGroupKeyStore(options_.appGroupIdentifier, options_.folders);
  }
  if (!options_.background) options_.background = DirectRouteBackgroundQueue::shared();
  if (!options_.clock) options_.clock = &SystemClock::shared();
  if (!options_.makeExecutor) {
    options_.makeExecutor = [](DirectLanAppGroupConfigReader reader) { return DirectLanAppGroupRouteExecutor(std::move(reader)); };
  }
}

void DirectLanPathChangeRefresh::pathChanged(const NetworkPathSnapshot& snapshot) const {
  if (!snapshot.isSatisfied) return;
  // The task holds its own copy, so this object may be gone when it runs. The clock is a plain
  // pointer and must outlive queued tasks.
  options_.background->post([refresh = *this] { refresh.refreshConfiguredOrigins(); });
}

void DirectLanPathChangeRefresh::refreshConfiguredOrigins() const {
  options_.clock->sleepFor(settleDelay);
  if (!options_.keyStore) return;  // an app group that names no folder has no pairing to read
  std::vector<OriginScope> scopes;
  if (const auto registry = OriginRegistry::appGroup(options_.appGroupIdentifier, options_.folders)) {
    scopes = registry->scopes();
  } else {
    scopes.push_back(OriginScope{std::string(OriginScope::legacyDomainIdentifier), options_.appGroupIdentifier});
  }
  for (const auto& scope : scopes) {
    auto reader = DirectLanAppGroupConfigReader::forScope(scope, options_.keyStore, options_.folders);
    try {
      // Called just for its exception, which marks the scope as not configured; the result is
      // dropped.
      reader.endpointConfig();
    } catch (const std::exception&) {
      continue;  // not configured
    }
    options_.makeExecutor(std::move(reader))
        .refreshEndpointList(DirectLanAppGroupRouteExecutor::endpointListAfterPathChangeInterval, options_.clock->now());
  }
}

void DirectLanPathChangeRefresh::installOnce() {
  static std::once_flag installed;
  // If the registration throws, call_once leaves the flag unset and a later call tries again.
  std::call_once(installed, [] {
    OriginRouteManager::shared().addPathChangeHandler(
        [refresh = DirectLanPathChangeRefresh()](const NetworkPathSnapshot& snapshot) { refresh.pathChanged(snapshot); });
  });
}

}  // namespace kestrova
