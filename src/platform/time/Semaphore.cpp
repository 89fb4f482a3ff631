/*
 * Keeps a count of pending signals and a separate count of wakes under one mutex, with one
 * condition variable announcing changes to either.
 */
#include "platform/time/Semaphore.h"

namespace kestrova {

void Semaphore::signal() {
  {
    std::lock_guard guard(lock_);
    ++count_;
  }
  // Every waiter, not one: a fake clock's waiter and a real one may share the semaphore.
  changed_.notify_all();
}

bool Semaphore::tryAcquire() {
  std::lock_guard guard(lock_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool Semaphore::acquireUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  // The predicate is tested before blocking and after each wake-up, so a pending signal returns at
  // once and a wake() alone does not end this wait.
  changed_.wait_until(guard, deadline, [this] { return count_ > 0; });
  if (count_ == 0) return false;
  --count_;
  return true;
}

std::uint64_t Semaphore::wakeCount() {
  std::lock_guard guard(lock_);
  return wakeCount_;
}

void Semaphore::wake() {
  {
    std::lock_guard guard(lock_);
    ++wakeCount_;
  }
  changed_.notify_all();
}

// Comparing with the count noted earlier catches a wake() that came before blocking began. No
// signal is taken here.
void Semaphore::waitForSignalOrWake(std::uint64_t seenWakeCount) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return count_ > 0 || wakeCount_ != seenWakeCount; });
}

}  // namespace kestrova
