/*
 * Compares a volume's free bytes with a threshold and remembers whether space is low. current()
 * answers from the last record while that is fresh and otherwise calls refresh(), which measures,
 * updates the record under the lock and logs a change after releasing it.
 */
#include "agent/monitors/AgentDiskSpaceMonitor.h"

#include <algorithm>
#include <limits>
#include <string>

#include "agent/common/AgentDuration.h"
#include "platform/files/VolumeSpace.h"

namespace kestrova {

// The threshold is declared before the hysteresis and so is set first. A threshold of 1000 gives a
// hysteresis of 100; 10 GiB would give 1 GiB and is cut to 512 MiB.
AgentDiskSpaceMonitor::AgentDiskSpaceMonitor(std::filesystem::path path, std::int64_t thresholdBytes,
                                             double recheckIntervalSeconds, AgentLogLimiter& logger,
                                             FreeBytesProvider freeBytesProvider)
    : path_(std::move(path)),
      thresholdBytes_(std::max<std::int64_t>(thresholdBytes, 0)),
      hysteresisBytes_(std::min(thresholdBytes_ / 10, kLargestHysteresisBytes)),
      freeBytesProvider_(freeBytesProvider ? std::move(freeBytesProvider) : FreeBytesProvider(&VolumeSpace::availableBytes)),
      recheckInterval_(durationOfSeconds(recheckIntervalSeconds)),
      logger_(logger) {}

// The caller must hold lock_, so that the copied fields belong to the same measurement.
AgentDiskSpaceStatus AgentDiskSpaceMonitor::statusLocked() const {
  return AgentDiskSpaceStatus{path_.string(), lastFreeBytes_, thresholdBytes_, low_, lastCheckedAt_};
}

AgentDiskSpaceStatus AgentDiskSpaceMonitor::refresh(Date now) {
  const std::optional<std::int64_t> freeBytes = freeBytesProvider_(path_);
  bool wasLow = false;
  AgentDiskSpaceStatus status;
  {
    std::lock_guard guard(lock_);
    wasLow = low_;
    if (freeBytes) {
      // Adding the hysteresis is checked: a threshold near INT64_MAX must not wrap.
      std::int64_t limit = thresholdBytes_;
      // With a threshold of 1000, the state turns low at 999, stays low at 1099 and ends at 1100.
      if (wasLow && __builtin_add_overflow(thresholdBytes_, hysteresisBytes_, &limit)) {
        limit = std::numeric_limits<std::int64_t>::max();
      }
      low_ = *freeBytes < limit;
    }
    // A failed measurement also counts as a check, so current() waits out the interval before it
    // tries again.
    lastFreeBytes_ = freeBytes;
    lastCheckedAt_ = now;
    status = statusLocked();
  }
  // A failed measurement leaves low_ alone, so a transition always has a byte count and the -1 is
  // not logged.
  if (status.low != wasLow) {
    const std::string free = std::to_string(freeBytes.value_or(-1));
    if (status.low) {
      logger_.log("disk low: " + free + " bytes free < " + std::to_string(thresholdBytes_) +
                      " threshold; pausing snapshot writes and staged uploads",
                  "disk-low-transition", now);
    } else {
      logger_.log("disk space recovered: " + free + " bytes free; resuming snapshot writes",
                  "disk-recovered-transition", now);
    }
  }
  return status;
}

AgentDiskSpaceStatus AgentDiskSpaceMonitor::current(Date now) {
  {
    std::lock_guard guard(lock_);
    // A clock set back makes the record's age meaningless, so that case measures again.
    if (lastCheckedAt_ && now >= *lastCheckedAt_ && now - *lastCheckedAt_ < recheckInterval_) return statusLocked();
  }
  // refresh() takes the same non-recursive mutex, so the guard must be gone by now.
  return refresh(now);
}

}  // namespace kestrova
