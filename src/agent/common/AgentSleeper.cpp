/*
 * Provides the real-time sleeper, which hands each wait to the semaphore's own timed acquire.
 */
#include "agent/common/AgentSleeper.h"

namespace kestrova {
namespace {

class SystemSleeper final : public AgentSleeper {
 public:
  bool wait(AgentSemaphore& semaphore, std::chrono::microseconds timeout) override {
    return semaphore.acquireFor(timeout);
  }
};

}  // namespace

// Stateless, so all callers can share it.
AgentSleeper& AgentSleeper::system() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace kestrova
