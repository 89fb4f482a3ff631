#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

namespace kestrova {

// Lets one holder through at a time and queues the others in arrival order: the provider engine
// holds it around each read, so at most one read exchange of an engine is in flight.
//
// Every acquire() that returns must be matched by exactly one release() from the holder, also when
// the held work fails (Hold does that). Not re-entrant. A free gate is taken without waiting.
// Safe from any thread.
class V3SerialGate {
 public:
  // Returns once the caller holds the gate; callers are served strictly first come, first served.
  // Throws URLError(cancelled), not holding the gate, when `stop` is requested before the gate
  // was handed over; the caller's place in the queue goes to the next one.
  void acquire(std::stop_token stop = {});
  // Hands the gate to the oldest waiter, or frees it. On a free gate it does nothing.
  void release();

  bool isBusy() const;
  // How many callers are waiting for the gate.
  std::size_t waiting() const;

  // Holds the gate for its lifetime.
  class Hold {
   public:
    explicit Hold(V3SerialGate& gate, std::stop_token stop = {}) : gate_(gate) { gate_.acquire(std::move(stop)); }
    ~Hold() { gate_.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    V3SerialGate& gate_;
  };

 private:
  struct Waiter {
    bool granted = false;
  };

  mutable std::mutex lock_;
  std::condition_variable_any handedOver_;
  bool busy_ = false;
  std::deque<Waiter*> waiters_;  // oldest first
};

}  // namespace kestrova
