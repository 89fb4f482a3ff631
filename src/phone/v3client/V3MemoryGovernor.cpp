/*
 * Delays a caller while free memory is low by polling a reading, and gives up with an error after
 * a time limit. The reading, the clock and the pause are all injected functions, so the loop
 * itself touches no platform call. With the live values the reading is absent and the loop ends on
 * its first pass.
 */
#include "phone/v3client/V3MemoryGovernor.h"

#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3Seconds.h"

namespace kestrova {

// The lambdas hold `time` by reference, so the clock must outlive this governor and its copies.
V3MemoryGovernor::V3MemoryGovernor(AvailableBytes available, std::int64_t minimum, double poll, double wait,
                                   const Clock& time)
    : V3MemoryGovernor(
          std::move(available), minimum, poll, wait, [&time] { return v3MonotonicSeconds(time); },
          [&time](double seconds, std::stop_token stop) { v3SleepFor(time, v3Duration(seconds), std::move(stop)); }) {}

V3MemoryGovernor::V3MemoryGovernor(AvailableBytes available, std::int64_t minimum, double poll, double wait,
                                   MonotonicSeconds monotonic, Sleep pause)
    : availableBytes(std::move(available)),
      minimumBytes(minimum),
      pollInterval(poll),
      maximumWait(wait),
      clock(std::move(monotonic)),
      sleep(std::move(pause)) {}

V3MemoryGovernor V3MemoryGovernor::live() {
  return V3MemoryGovernor([] { return std::optional<std::int64_t>(); }, minimumAvailableBytes, 0.05, 3.0);
}

const V3MemoryGovernor& V3MemoryGovernor::unlimited() {
  static const V3MemoryGovernor governor = live();
  return governor;
}

void V3MemoryGovernor::waitForHeadroom(std::stop_token stop) const {
  const double start = clock();
  // Written so that a not-a-number interval also takes the floor: a pause can never spin.
  const double pause = pollInterval > 0.001 ? pollInterval : 0.001;
  for (;;) {
    const std::optional<std::int64_t> available = availableBytes();
    if (!available || *available >= minimumBytes) return;
    // Checked after the reading, so memory that recovers during the last pause still passes. With
    // a start of 10 and a wait of 3, a low reading at 12.9 sleeps again and one at 13 throws. The
    // negated form makes a not-a-number wait throw instead of looping on.
    if (!(clock() < start + maximumWait)) throw V3EngineError(V3EngineError::Case::memoryPressure);
    sleep(pause, stop);
  }
}

}  // namespace kestrova
