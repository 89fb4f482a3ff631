/*
 * A mutex-guarded flag and a queue of stack-held waiters pass ownership directly from release() to
 * the oldest acquire().
 */
#include "phone/v3client/V3SerialGate.h"

#include <algorithm>

#include "platform/net/URLError.h"

namespace kestrova {

void V3SerialGate::acquire(std::stop_token stop) {
  std::unique_lock lock(lock_);
  if (!busy_) {
    busy_ = true;
    return;
  }
  if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
  Waiter self;
  waiters_.push_back(&self);
  // A grant is checked before the stop, so a caller granted the gate keeps it even if stopped
  // meanwhile.
  handedOver_.wait(lock, stop, [&self] { return self.granted; });
  if (self.granted) return;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  throw URLError(URLErrorCode::cancelled, "cancelled");
}

void V3SerialGate::release() {
  std::lock_guard lock(lock_);
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  // busy_ stays true during the hand-over, so a newcomer cannot overtake.
  waiters_.front()->granted = true;
  waiters_.pop_front();
  handedOver_.notify_all();
}

bool V3SerialGate::isBusy() const {
  std::lock_guard lock(lock_);
  return busy_;
}

std::size_t V3SerialGate::waiting() const {
  std::lock_guard lock(lock_);
  return waiters_.size();
}

}  // namespace kestrova
