#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/common/AgentPowerStatus.h"

namespace kestrova {

// The agent's sleep and wake history. "awake" at start; "sleeping" after a sleep, "waking" after
// a wake, and "awake" again once a recovery has been recorded while waking. Thread-safe.
class AgentPowerStateTracker {
 public:
  explicit AgentPowerStateTracker(Date startedAt) : startedAt_(startedAt) {}

  void recordSleep(Date at);
  void recordWake(Date at);
  void recordRecovery(AgentWakeRecoveryStatus recovery);

  // uptimeSinceWake counts from the last wake (or the start) to `now`, never below 0.
  AgentPowerStatus status(Date now, std::optional<AgentIdleSleepStatus> idleSleep) const;

 private:
  mutable std::mutex lock_;
  const Date startedAt_;
  std::string state_ = "awake";
  std::optional<Date> lastSleepAt_;
  std::optional<Date> lastWakeAt_;
  std::int64_t wakeCount_ = 0;
  std::optional<AgentWakeRecoveryStatus> lastRecovery_;
};

}  // namespace kestrova
