/*
 * Guards the state, times, count and last recovery with one mutex, so a status read copies a
 * matching set while other threads record events.
 */
#include "agent/runtime/AgentPowerStateTracker.h"

#include <algorithm>

#include "agent/common/AgentDuration.h"

namespace kestrova {

void AgentPowerStateTracker::recordSleep(Date at) {
  std::lock_guard guard(lock_);
  state_ = "sleeping";
  lastSleepAt_ = at;
}

void AgentPowerStateTracker::recordWake(Date at) {
  std::lock_guard guard(lock_);
  state_ = "waking";
  lastWakeAt_ = at;
  ++wakeCount_;
}

void AgentPowerStateTracker::recordRecovery(AgentWakeRecoveryStatus recovery) {
  std::lock_guard guard(lock_);
  lastRecovery_ = std::move(recovery);
  // A recovery recorded after a newer sleep is kept, but the state stays "sleeping".
  if (state_ == "waking") state_ = "awake";
}

AgentPowerStatus AgentPowerStateTracker::status(Date now, std::optional<AgentIdleSleepStatus> idleSleep) const {
  std::lock_guard guard(lock_);
  const Date since = lastWakeAt_.value_or(startedAt_);
  // A wake at second 103 read with a `now` of 100 gives -3, reported as 0.
  const double uptime = std::max(secondsOf(now - since), 0.0);
  return AgentPowerStatus{state_, lastSleepAt_, lastWakeAt_, uptime, wakeCount_, lastRecovery_, std::move(idleSleep)};
}

}  // namespace kestrova
