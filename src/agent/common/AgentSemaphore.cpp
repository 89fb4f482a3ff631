/*
 * Counts signals under a lock, so one given before a wait begins is kept for it.
 */
#include "agent/common/AgentSemaphore.h"

namespace kestrova {

void AgentSemaphore::signal() {
  {
    std::lock_guard guard(lock_);
    ++count_;
  }
  signalled_.notify_one();
}

bool AgentSemaphore::tryAcquire() {
  std::lock_guard guard(lock_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool AgentSemaphore::acquireFor(std::chrono::microseconds timeout) {
  std::unique_lock guard(lock_);
  // Testing the count again absorbs spurious wakeups and signals another thread took first.
  if (timeout.count() > 0) signalled_.wait_for(guard, timeout, [this] { return count_ > 0; });
  if (count_ == 0) return false;
  --count_;
  return true;
}

}  // namespace kestrova
