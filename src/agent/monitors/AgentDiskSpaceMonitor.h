#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/common/AgentDiskSpaceStatus.h"
#include "agent/common/AgentLogLimiter.h"

namespace kestrova {

// Decides whether the volume holding the state folder is low on space. The state enters "low"
// when free space drops below the threshold and leaves it only once free space is at least
// threshold + hysteresis, so it does not flap around the threshold. Each transition is logged
// once through the limiter ("disk-low-transition", "disk-recovered-transition"). Thread-safe:
// measuring and logging happen outside the lock.
class AgentDiskSpaceMonitor {
 public:
  // Free bytes of the volume holding a folder; nothing when it cannot be measured.
  using FreeBytesProvider = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

  // Hysteresis never exceeds 512 MiB.
  static constexpr std::int64_t kLargestHysteresisBytes = 536870912;

  // A negative threshold is stored as 0 (never low); the hysteresis is min(threshold / 10, 512 MiB).
  // The default provider measures the volume (VolumeSpace). Nothing is measured here.
  AgentDiskSpaceMonitor(std::filesystem::path path, std::int64_t thresholdBytes, double recheckIntervalSeconds,
                        AgentLogLimiter& logger, FreeBytesProvider freeBytesProvider = {});

  // Measures now, updates the state and logs a transition. A failed measurement keeps the state
  // and reports no free bytes.
  AgentDiskSpaceStatus refresh(Date now);

  // The last record while it is younger than the recheck interval (and `now` is not before it);
  // otherwise refresh(now).
  AgentDiskSpaceStatus current(Date now);

  std::int64_t thresholdBytes() const { return thresholdBytes_; }
  std::int64_t hysteresisBytes() const { return hysteresisBytes_; }

 private:
  AgentDiskSpaceStatus statusLocked() const;

  const std::filesystem::path path_;
  const std::int64_t thresholdBytes_;
  const std::int64_t hysteresisBytes_;
  const FreeBytesProvider freeBytesProvider_;
  const std::chrono::microseconds recheckInterval_;
  AgentLogLimiter& logger_;
  mutable std::mutex lock_;
  std::optional<std::int64_t> lastFreeBytes_;
  std::optional<Date> lastCheckedAt_;
  bool low_ = false;
};

}  // namespace kestrova
