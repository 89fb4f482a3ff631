/*
 * Lets many callers share one credentials refresh per scope. The first caller of refresh() runs
 * the operation on its own thread, callers arriving meanwhile wait for that same outcome, and
 * later ones are skipped until the minimum interval has passed.
 */
#include "core/relay/DirectRelayCredentialsRefresher.h"

#include <chrono>
#include <unordered_map>

namespace kestrova {
namespace {

// Guards the map in byScope(); each refresher has a lock of its own.
std::mutex byScopeLock;

std::unordered_map<OriginScope, std::shared_ptr<DirectRelayCredentialsRefresher>>& byScope() {
  static std::unordered_map<OriginScope, std::shared_ptr<DirectRelayCredentialsRefresher>> refreshers;
  return refreshers;
}

}  // namespace

std::shared_ptr<DirectRelayCredentialsRefresher> DirectRelayCredentialsRefresher::shared(const OriginScope& scope) {
  if (scope.isLegacy()) {
    static const auto legacy = std::make_shared<DirectRelayCredentialsRefresher>();
    return legacy;
  }
  std::lock_guard guard(byScopeLock);
  auto& refresher = byScope()[scope];
  if (!refresher) refresher = std::make_shared<DirectRelayCredentialsRefresher>();
  return refresher;
}

// Holders of the removed refresher can go on using it. The next shared() call creates a new one,
// which remembers no earlier attempt.
void DirectRelayCredentialsRefresher::removeShared(const OriginScope& scope) {
  if (scope.isLegacy()) return;
  std::lock_guard guard(byScopeLock);
  byScope().erase(scope);
}

DirectRelayCredentialsRefreshOutcome DirectRelayCredentialsRefresher::refresh(double minimumInterval, Date now,
                                                                              const Operation& operation) {
  std::promise<DirectRelayCredentialsRefreshOutcome> promise;
  {
    std::unique_lock guard(lock_);
    if (inFlight_) {
      // The future is copied under the lock, because the running caller resets inFlight_ before it
      // delivers the outcome.
      const auto running = *inFlight_;
      ++waiting_;
      guard.unlock();
      auto outcome = running.get();
      guard.lock();
      --waiting_;
      return outcome;
    }
    if (lastAttemptAt_) {
      const double elapsed = std::chrono::duration<double>(now - *lastAttemptAt_).count();
      if (elapsed < minimumInterval) return DirectRelayCredentialsRefreshOutcome::skipped();
    }
    // Recorded before the operation runs, so failed attempts count too. With an interval of 60 s
    // and an attempt at 100 s, a call at 130 s is skipped and one at 160 s runs.
    lastAttemptAt_ = now;
    inFlight_ = promise.get_future().share();
  }
  DirectRelayCredentialsRefreshOutcome outcome;
  try {
    outcome = operation();
  } catch (const std::exception& error) {
    outcome = DirectRelayCredentialsRefreshOutcome::failed(error.what());
  } catch (...) {
    outcome = DirectRelayCredentialsRefreshOutcome::failed("relay credentials refresh failed");
  }
  {
    std::lock_guard guard(lock_);
    // Cleared before the outcome is delivered, so a waiter that wakes and calls again cannot join
    // the finished refresh.
    inFlight_.reset();
  }
  promise.set_value(outcome);
  return outcome;
}

std::size_t DirectRelayCredentialsRefresher::waitingCallers() {
  std::lock_guard guard(lock_);
  return waiting_;
}

}  // namespace kestrova
