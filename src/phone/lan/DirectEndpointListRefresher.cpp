/*
 * Runs address-list refreshes one at a time per refresher, with one refresher kept for each origin
 * scope. A call first passes a start check against the last attempt time in the store's defaults,
 * and only then runs the caller's operation. What the operation returns or throws becomes an
 * outcome, whose summary is written back to the same defaults.
 */
#include "phone/lan/DirectEndpointListRefresher.h"

#include <chrono>

#include "phone/lan/DirectEndpointListStore.h"

namespace kestrova {
namespace {

OriginScopedInstances<DirectEndpointListRefresher>& byScope() {
  static OriginScopedInstances<DirectEndpointListRefresher> refreshers;
  return refreshers;
}

// Turns anything thrown into a failed outcome, so the flight ends with a value that waiting
// callers can share.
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
  return byScope().shared(scope);
}

void DirectEndpointListRefresher::removeShared(const OriginScope& scope) { byScope().remove(scope); }

DirectEndpointListRefreshOutcome DirectEndpointListRefresher::refresh(const DirectEndpointListStore& store,
                                                                      double minimumInterval, Date now,
                                                                      const Operation& operation) {
  const auto start = [&]() -> std::optional<DirectEndpointListRefreshOutcome> {
    if (const auto lastAttempt = store.lastAttemptAt()) {
      // With a minimum of 60 s, an attempt 59 s ago skips and one exactly 60 s ago runs; a
      // negative value, from an attempt dated after now, runs too.
      const double elapsed = std::chrono::duration<double>(now - *lastAttempt).count();
      if (elapsed >= 0 && elapsed < minimumInterval) return DirectEndpointListRefreshOutcome::skipped();
    }
    // Recorded before the operation runs, so a failed or slow attempt also starts the interval.
    try {
      store.defaults()->setDouble(DirectEndpointListStore::Keys::lastAttemptAt, dates::secondsSince1970(now));
    } catch (const std::exception&) {
      // The history is advisory: an unwritable defaults file costs the interval, not the refresh.
    }
    // No outcome from the check means go ahead and run the operation.
    return std::nullopt;
  };
  return flight_.run(start, [&] {
    auto outcome = run(operation);
    if (outcome.outcome != DirectEndpointListRefreshOutcome::Case::skipped) {
      try {
        store.defaults()->setString(DirectEndpointListStore::Keys::lastResult, outcome.summary());
      } catch (const std::exception&) {
        // Advisory too: the caller still gets the outcome.
      }
    }
    return outcome;
  });
}

}  // namespace kestrova
