#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrova {

// A counting semaphore that starts at 0: every signal() lets exactly one wait through, now or
// later. Waits are normally made through an AgentSleeper, so that tests can drive time.
class AgentSemaphore {
 public:
  void signal();
  // Takes one pending signal when there is one; never blocks.
  bool tryAcquire();
  // Blocks for at most `timeout` of real time; true when a signal was taken.
  bool acquireFor(std::chrono::microseconds timeout);

 private:
  std::mutex lock_;
  std::condition_variable signalled_;
  std::int64_t count_ = 0;
};

}  // namespace kestrova
