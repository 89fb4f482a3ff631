#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "platform/time/Clock.h"

namespace kestrova {

// Holds a request back until the phone reports enough free memory, and refuses it when the
// headroom does not come back within maximumWait. A plain value; every field may be replaced.
struct V3MemoryGovernor {
  static constexpr std::int64_t minimumAvailableBytes = 6'291'456;

  // The memory the phone can still use, in bytes; nothing when no figure is known, which lets
  // every request through.
  using AvailableBytes = std::function<std::optional<std::int64_t>()>;
  // A monotonic reading in seconds.
  using MonotonicSeconds = std::function<double()>;
  // Pauses the caller for the given seconds; ends the wait by throwing (URLError(cancelled) when
  // `stop` is requested).
  using Sleep = std::function<void(double seconds, std::stop_token stop)>;

  AvailableBytes availableBytes;
  std::int64_t minimumBytes = minimumAvailableBytes;
  double pollInterval = 0.05;
  double maximumWait = 3.0;
  MonotonicSeconds clock;
  Sleep sleep;

  // clock and sleep default to the monotonic reading of `time` and a stoppable wait on it.
  V3MemoryGovernor(AvailableBytes availableBytes, std::int64_t minimumBytes, double pollInterval, double maximumWait,
                   const Clock& time = SystemClock::shared());
  V3MemoryGovernor(AvailableBytes availableBytes, std::int64_t minimumBytes, double pollInterval, double maximumWait,
                   MonotonicSeconds clock, Sleep sleep);

  // The phone's governor. No free-memory figure is read on this platform, so it never waits.
  static V3MemoryGovernor live();
  // The same values as live(), kept once.
  static const V3MemoryGovernor& unlimited();

  // Returns at once when the first reading shows no figure or at least minimumBytes; otherwise
  // sleeps max(pollInterval, 0.001) s between readings. Throws V3EngineError(memoryPressure) once
  // a low reading comes at or after maximumWait from the start (at the first reading for a wait of
  // 0 or less), and whatever sleep throws.
  void waitForHeadroom(std::stop_token stop = {}) const;
};

}  // namespace kestrova
