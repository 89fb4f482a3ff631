/*
 * Limits how often an address list refresh runs and lets callers that arrive during a run share
 * its outcome. shared hands out one refresher per origin scope; refresh then joins a running
 * attempt, skips one that comes too soon, or runs the operation itself and records its result in
 * the store's defaults.
 */
#include "core/lan/DirectEndpointListRefresher.h"

#include <chrono>
#include <unordered_map>

#include "core/lan/DirectEndpointListStore.h"

namespace kestrova {
namespace {

// Guards the map from byScope; hold it for each access.
std::mutex byScopeLock;

std::unordered_map<OriginScope, std::shared_ptr<DirectEndpointListRefresher>>& byScope() {
  static std::unordered_map<OriginScope, std::shared_ptr<DirectEndpointListRefresher>> refreshers;
  return refreshers;
}

// Turns exceptions into a failed outcome, so refresh goes on to clear inFlight_ and wake its
// waiters.
DirectEndpointListRefreshOutcome run(const DirectEndpointListRefresher::Operation& operation) {
  try {
    return operation();
  } catch (const std::exception& error) {
    return DirectEndpointListRefreshOutcome::failed(error.what());
  } catch (...) {
    return DirectEndpointListRefreshOutcome::failed("address list refresh failed");
  }
}

}  // namespace

std::shared_ptr<DirectEndpointListRefresher> DirectEndpointListRefresher::shared(const OriginScope& scope) {
  if (scope.isLegacy()) {
    static const auto legacy = std::make_shared<DirectEndpointListRefresher>();
    return legacy;
  }
  std::lock_guard guard(byScopeLock);
  // A new scope gets an empty pointer here, filled by the next line under the same lock.
  auto& refresher = byScope()[scope];
  if (!refresher) refresher = std::make_shared<DirectEndpointListRefresher>();
  return refresher;
}

void DirectEndpointListRefresher::removeShared(const OriginScope& scope) {
  if (scope.isLegacy()) return;
  std::lock_guard guard(byScopeLock);
  // Drops only the map's reference: holders keep their refresher, and a later shared call makes a
  // new one.
  byScope().erase(scope);
}

DirectEndpointListRefreshOutcome DirectEndpointListRefresher::refresh(const DirectEndpointListStore& store,
                                                                      double minimumInterval, Date now,
                                                                      const Operation& operation) {
  std::promise<DirectEndpointListRefreshOutcome> promise;
  {
    std::unique_lock guard(lock_);
    if (inFlight_) {
      // A copy of the shared future, which stays valid after the runner resets inFlight_. The lock
      // is released for the wait because the runner needs it to finish.
      const auto running = *inFlight_;
      ++waiting_;
      guard.unlock();
      auto outcome = running.get();
      guard.lock();
      --waiting_;
      return outcome;
    }
    if (const auto lastAttempt = store.lastAttemptAt()) {
      const double elapsed = std::chrono::duration<double>(now - *lastAttempt).count();
      // With a minimum of 60 s, 20 s elapsed is skipped and 60 s runs. A negative value, after the
      // clock was set back, also runs.
      if (elapsed >= 0 && elapsed < minimumInterval) return DirectEndpointListRefreshOutcome::skipped();
    }
    // Recorded before the operation runs, so a failed or slow attempt also starts the interval.
    try {
      store.defaults()->setDouble(DirectEndpointListStore::Keys::lastAttemptAt, dates::secondsSince1970(now));
    } catch (const std::exception&) {
      // The history is advisory: an unwritable defaults file costs the interval, not the refresh.
    }
    inFlight_ = promise.get_future().share();
  }
  const auto outcome = run(operation);
  // A skipped outcome leaves the last recorded result in place.
  if (outcome.outcome != DirectEndpointListRefreshOutcome::Case::skipped) {
    try {
      store.defaults()->setString(DirectEndpointListStore::Keys::lastResult, outcome.summary());
    } catch (const std::exception&) {
      // Advisory too: the caller still gets the outcome.
    }
  }
  {
    // Cleared before the promise is fulfilled, so a caller arriving after the wake-up cannot join
    // a finished run.
    std::lock_guard guard(lock_);
    inFlight_.reset();
  }
  promise.set_value(outcome);
  return outcome;
}

std::size_t DirectEndpointListRefresher::waitingCallers() {
  std::lock_guard guard(lock_);
  return waiting_;
}

}  // namespace kestrova
