#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "phone/connectivity/OriginScope.h"
#include "phone/connectivity/OriginSingleFlight.h"
#include "platform/time/Date.h"

namespace kestrova {

// What one refresh of relay credentials came to.
struct DirectRelayCredentialsRefreshOutcome {
  enum class Case { refreshed, failed, notConfigured, skipped };

  Case outcome = Case::skipped;
  std::int64_t expiresAt = 0;  // refreshed: the new expiry, seconds since 1970
  std::string message;         // failed: why

  static DirectRelayCredentialsRefreshOutcome refreshed(std::int64_t expiresAt) { return {Case::refreshed, expiresAt, {}}; }
  static DirectRelayCredentialsRefreshOutcome failed(std::string message) { return {Case::failed, 0, std::move(message)}; }
  static DirectRelayCredentialsRefreshOutcome notConfigured() { return {Case::notConfigured, 0, {}}; }
  static DirectRelayCredentialsRefreshOutcome skipped() { return {Case::skipped, 0, {}}; }

  friend bool operator==(const DirectRelayCredentialsRefreshOutcome&, const DirectRelayCredentialsRefreshOutcome&) = default;
};

// Keeps the refreshes of one scope's credentials apart: at most one runs at a time (callers that
// arrive meanwhile wait for it and share its outcome), and none starts within a minimum interval of
// the last started attempt, failed or not. Never throws: an operation that throws counts as failed.
class DirectRelayCredentialsRefresher {
 public:
  using Operation = std::function<DirectRelayCredentialsRefreshOutcome()>;

  DirectRelayCredentialsRefresher() = default;
  DirectRelayCredentialsRefresher(const DirectRelayCredentialsRefresher&) = delete;
  DirectRelayCredentialsRefresher& operator=(const DirectRelayCredentialsRefresher&) = delete;

  // The process's refresher for a scope: one for every legacy scope, one per other scope (both of
  // its fields count), made on first use.
  static std::shared_ptr<DirectRelayCredentialsRefresher> shared(const OriginScope& scope);
  // Forgets a non-legacy scope's refresher; a refresh running on it finishes normally.
  static void removeShared(const OriginScope& scope);

  // The running refresh's outcome when one is in flight (this caller's operation is not run);
  // skipped when the last attempt began less than `minimumInterval` seconds before `now` (a `now`
  // before it too); otherwise runs `operation` on this thread and returns its outcome.
  DirectRelayCredentialsRefreshOutcome refresh(double minimumInterval, Date now, const Operation& operation);

  // Waits for the refresh in flight, if there is one, and returns its outcome; skipped at once when
  // none runs. Starts nothing and counts as no attempt. For a reader that must not see a refresh's
  // credentials half written; never call it from inside a refresh's operation (it would wait for
  // itself).
  DirectRelayCredentialsRefreshOutcome awaitRunningRefresh();

  // Callers waiting right now for another caller's refresh (for diagnostics and tests).
  std::size_t waitingCallers() { return flight_.waitingCallers(); }

 private:
  OriginSingleFlight<DirectRelayCredentialsRefreshOutcome> flight_;
  std::optional<Date> lastAttemptAt_;  // read and written only under the flight's lock (its start)
};

}  // namespace kestrova
