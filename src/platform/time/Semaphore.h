#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrova {

// A counting semaphore that starts at 0: every signal() lets exactly one wait through, now or
// later. Waiting with a limit goes through a Clock (Clock::waitUntil), so that tests can drive time.
class Semaphore {
 public:
  void signal();
  // Takes one pending signal when there is one; never blocks.
  bool tryAcquire();

 private:
  friend class SystemClock;
  friend class FakeClock;

  // Blocks until a signal is taken or the steady clock reaches `deadline`; true when one was taken.
  bool acquireUntil(std::chrono::steady_clock::time_point deadline);

  // How a fake clock ends a wait when it moves: the waiter notes wakeCount(), checks the clock, then
  // blocks in waitForSignalOrWake() until a signal is pending or wake() was called since.
  std::uint64_t wakeCount();
  void wake();
  void waitForSignalOrWake(std::uint64_t seenWakeCount);

  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t count_ = 0;
  std::uint64_t wakeCount_ = 0;
};

}  // namespace kestrova
