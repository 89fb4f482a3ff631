/*
 * Builds the recursive lock from two counters: a taker draws its number from `nextTicket_` and
 * becomes the owner once `serving_` reaches it. The mutex `state_` is held only while the counters
 * are read or moved, not for as long as the lock is held, so other threads can queue meanwhile.
 */
#include "agent/index/IndexWriterLock.h"

#include <cassert>

namespace kestrova {

void IndexWriterLock::waitForTurn(std::unique_lock<std::mutex>& guard, std::uint64_t ticket, int depth) {
  turn_.wait(guard, [&] { return serving_ == ticket; });
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = depth;
}

void IndexWriterLock::lock() {
  if (heldByThisThread()) {
    ++depth_;
    return;
  }
  std::unique_lock guard(state_);
  const std::uint64_t ticket = nextTicket_++;
  waitForTurn(guard, ticket, 1);
}

bool IndexWriterLock::try_lock() {
  if (heldByThisThread()) {
    ++depth_;
    return true;
  }
  std::lock_guard guard(state_);
  if (serving_ != nextTicket_) return false;
  ++nextTicket_;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void IndexWriterLock::unlock() {
  assert(heldByThisThread());
  if (--depth_ > 0) return;
  // Cleared before `serving_` moves on: a later store could wipe out the id of the next holder.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  {
    std::lock_guard guard(state_);
    ++serving_;
  }
  turn_.notify_all();
}

bool IndexWriterLock::letWaitersIn() {
  assert(heldByThisThread());
  std::unique_lock guard(state_);
  if (nextTicket_ == serving_ + 1) return false;  // this thread's ticket is the last one drawn
  const int depth = depth_;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  ++serving_;
  const std::uint64_t ticket = nextTicket_++;
  turn_.notify_all();
  waitForTurn(guard, ticket, depth);
  return true;
}

std::uint64_t IndexWriterLock::waiting() const {
  std::lock_guard guard(state_);
  // With `serving_` 5 and `nextTicket_` 8, ticket 5 holds the lock and 6 and 7 wait: 8 - 5 - 1 =
  // 2.
  return serving_ == nextTicket_ ? 0 : nextTicket_ - serving_ - 1;
}

}  // namespace kestrova
