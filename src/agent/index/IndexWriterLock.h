#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kestrova {

// The index's writer lock: recursive, and handed over in the order its takers asked for it. A
// thread that must wait draws a ticket and takes the lock when its ticket is served, so a thread
// that lets the lock go and asks again at once (a large listing written in many transactions)
// queues behind those already waiting, where a plain mutex would most often let it win the race
// again and keep a change in another folder waiting for the whole listing.
//
// Meets the standard Lockable requirements (lock, try_lock, unlock), so std::lock_guard and
// std::unique_lock hold it as they hold a mutex. A thread that holds it may take it again; it is
// released when every lock() and successful try_lock() has had its unlock().
class IndexWriterLock {
 public:
  IndexWriterLock() = default;
  IndexWriterLock(const IndexWriterLock&) = delete;
  IndexWriterLock& operator=(const IndexWriterLock&) = delete;

  // Waits behind every thread that asked before; at once for a thread that holds it already.
  void lock();
  // Takes it only when nobody holds it and nobody waits for it (or this thread holds it).
  bool try_lock();
  // The holder only.
  void unlock();

  // The holder only. When other threads wait for the lock, lets go of it whole (however deeply
  // this thread holds it), lets each thread that asked before this call take and release it in
  // turn, and takes it back at the same depth; returns at once when nobody waits. Returns whether
  // it let anyone in: then whatever the holder read under the lock may have changed.
  bool letWaitersIn();

  // Whether the calling thread holds the lock: for assertions.
  bool heldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Threads waiting for the lock now (not counting its holder); for tests that must know a taker
  // is queued before they go on.
  std::uint64_t waiting() const;

 private:
  // Under state_: makes this thread the holder once `ticket` is served.
  void waitForTurn(std::unique_lock<std::mutex>& guard, std::uint64_t ticket, int depth);

  mutable std::mutex state_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;  // guarded by state_: the ticket the next taker draws
  std::uint64_t serving_ = 0;     // guarded by state_: the ticket that holds, or may take, the lock
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the holder's only
};

}  // namespace kestrova
