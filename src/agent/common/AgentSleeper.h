#pragma once

#include <chrono>

#include "agent/common/AgentSemaphore.h"

namespace kestrova {

// Every wait of the runtime (the heartbeat, the quiet period, time-out timers) goes through this
// seam, so tests run the run loop against a fake clock instead of sleeping.
class AgentSleeper {
 public:
  virtual ~AgentSleeper() = default;

  // Waits until `semaphore` is signalled, taking one signal, or until `timeout` has passed; true
  // when a signal was taken. A timeout of zero or less only takes a signal that is already there.
  virtual bool wait(AgentSemaphore& semaphore, std::chrono::microseconds timeout) = 0;

  // Real waits on the steady clock.
  static AgentSleeper& system();
};

}  // namespace kestrova
