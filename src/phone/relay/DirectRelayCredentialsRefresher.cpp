/*
 * Limits how often and how concurrently a scope's credentials are refreshed. refresh hands the
 * flight two callbacks: start, which may end the call with an outcome, and a body that runs the
 * operation and turns exceptions into outcomes. awaitRunningRefresh uses the same flight, so it
 * meets the same run.
 */
#include "phone/relay/DirectRelayCredentialsRefresher.h"

#include <chrono>

namespace kestrova {
namespace {

OriginScopedInstances<DirectRelayCredentialsRefresher>& byScope() {
  static OriginScopedInstances<DirectRelayCredentialsRefresher> refreshers;
  return refreshers;
}

}  // namespace

std::shared_ptr<DirectRelayCredentialsRefresher> DirectRelayCredentialsRefresher::shared(const OriginScope& scope) {
  return byScope().shared(scope);
}

void DirectRelayCredentialsRefresher::removeShared(const OriginScope& scope) { byScope().remove(scope); }

DirectRelayCredentialsRefreshOutcome DirectRelayCredentialsRefresher::refresh(double minimumInterval, Date now,
                                                                              const Operation& operation) {
  const auto start = [&]() -> std::optional<DirectRelayCredentialsRefreshOutcome> {
    if (lastAttemptAt_) {
      // A now before the last attempt gives a negative elapsed time and is skipped too. With an
      // interval of 60 and an attempt at 1000, 1059 is skipped and 1060 runs.
      const double elapsed = std::chrono::duration<double>(now - *lastAttemptAt_).count();
      if (elapsed < minimumInterval) return DirectRelayCredentialsRefreshOutcome::skipped();
    }
    // Recorded before the operation runs, so a failed attempt also holds back the next one; a
    // skipped call leaves it alone.
    lastAttemptAt_ = now;
    return std::nullopt;
  };
  return flight_.run(start, [&] {
    try {
      return operation();
    } catch (const std::exception& error) {
      return DirectRelayCredentialsRefreshOutcome::failed(error.what());
    } catch (...) {
      return DirectRelayCredentialsRefreshOutcome::failed("relay credentials refresh failed");
    }
  });
}

DirectRelayCredentialsRefreshOutcome DirectRelayCredentialsRefresher::awaitRunningRefresh() {
  const auto none = [] { return DirectRelayCredentialsRefreshOutcome::skipped(); };
  // With a run in flight this joins it; otherwise `start` ends the call before anything runs.
  return flight_.run([&]() -> std::optional<DirectRelayCredentialsRefreshOutcome> { return none(); }, none);
}

}  // namespace kestrova
