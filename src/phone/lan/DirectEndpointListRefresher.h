#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "phone/lan/DirectEndpointListRefreshOutcome.h"
#include "phone/lan/DirectEndpointListStore.h"
#include "phone/connectivity/OriginScope.h"
#include "phone/connectivity/OriginSingleFlight.h"
#include "platform/time/Date.h"

namespace kestrova {

// Keeps the address-list refreshes of one origin apart within a process: at most one runs at a
// time, and callers that arrive meanwhile share its outcome. The minimum interval between attempts
// is kept in the store's defaults, so it holds across the processes of the app group. Never throws:
// an operation that throws counts as failed with the error's message.
class DirectEndpointListRefresher {
 public:
  using Operation = std::function<DirectEndpointListRefreshOutcome()>;

  DirectEndpointListRefresher() = default;
  DirectEndpointListRefresher(const DirectEndpointListRefresher&) = delete;
  DirectEndpointListRefresher& operator=(const DirectEndpointListRefresher&) = delete;

  // The process's refresher for a scope: one for the legacy scope, one per other scope (both of its
  // fields count), made on first use.
  static std::shared_ptr<DirectEndpointListRefresher> shared(const OriginScope& scope);
  // Forgets a non-legacy scope's refresher; a refresh running on it finishes normally.
  static void removeShared(const OriginScope& scope);

  // With a refresh in flight: waits for it and returns its outcome, writing nothing. Otherwise
  // skipped (nothing written) when the last attempt began at most `minimumInterval` seconds before
  // `now` but not after it (a clock set back does not hold a refresh back); else records `now` as
  // the last attempt before running, runs `operation` on this thread and stores its summary as the
  // last result unless it is skipped.
  DirectEndpointListRefreshOutcome refresh(const DirectEndpointListStore& store, double minimumInterval, Date now,
                                           const Operation& operation);

  // Callers waiting right now for another caller's refresh (for tests).
  std::size_t waitingCallers() { return flight_.waitingCallers(); }

 private:
  OriginSingleFlight<DirectEndpointListRefreshOutcome> flight_;
};

}  // namespace kestrova
