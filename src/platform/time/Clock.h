#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include <poll.h>

#include "platform/time/Date.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

// The wall clock, a monotonic clock and the waits measured on it, behind one seam so that
// time-outs, intervals, back-offs and dates can be driven by tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;

  // Returns once `duration` has passed on the monotonic reading; at once for zero or less.
  virtual void sleepFor(std::chrono::microseconds duration) const = 0;

  // Waits until a signal of `semaphore` can be taken, and takes it, or until the monotonic reading
  // reaches `deadline`, whichever comes first; true when a signal was taken. A deadline already
  // reached only takes a signal that is already there.
  virtual bool waitUntil(Semaphore& semaphore, std::chrono::steady_clock::time_point deadline) const = 0;

  // Waits as poll(2) does until one of `entries` is ready or the monotonic reading reaches
  // `deadline`: how many entries are ready (their revents set), 0 at the deadline, -1 with errno set
  // when polling fails (an interrupted poll is made again). A deadline already reached only looks at
  // what is ready now.
  virtual int pollUntil(std::span<pollfd> entries, std::chrono::steady_clock::time_point deadline) const = 0;

  // waitUntil() `timeout` from now; a timeout of zero or less only takes a signal already there.
  // A deadline past the end of the monotonic range waits until that end.
  bool waitFor(Semaphore& semaphore, std::chrono::microseconds timeout) const;
};

// Real time: sleeps and waits on the steady clock.
class SystemClock final : public Clock {
 public:
  Date now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  void sleepFor(std::chrono::microseconds duration) const override;
  bool waitUntil(Semaphore& semaphore, std::chrono::steady_clock::time_point deadline) const override;
  int pollUntil(std::span<pollfd> entries, std::chrono::steady_clock::time_point deadline) const override;
  static const SystemClock& shared();
};

// A clock that moves only when told to; both readings advance together. A wait on it never takes
// real time (a poll ends early only when one of its descriptors is ready). What ends one depends on
// how the clock was made:
//   - Waits::untilAdvanced (the default): the wait blocks until another thread moves the clock to
//     its deadline with advance(), or the semaphore is signalled. Tests drive code that waits on
//     other threads step by step, with nextWait() telling them what is being waited for.
//   - Waits::advanceTheClock: a wait that would block moves the clock to its deadline itself, for
//     code that waits on the test's own thread. Actions set with at() run on the way, and a signal
//     one of them gives ends the wait at that time.
class FakeClock final : public Clock {
 public:
  enum class Waits { untilAdvanced, advanceTheClock };

  static constexpr Date defaultStart{std::chrono::seconds(1'700'000'000)};

  explicit FakeClock(Date start = defaultStart, Waits waits = Waits::untilAdvanced);
  explicit FakeClock(Waits waits) : FakeClock(defaultStart, waits) {}
  Date now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  void sleepFor(std::chrono::microseconds duration) const override;
  bool waitUntil(Semaphore& semaphore, std::chrono::steady_clock::time_point deadline) const override;
  int pollUntil(std::span<pollfd> entries, std::chrono::steady_clock::time_point deadline) const override;

  // Moves both readings forward by `by` (nothing for zero or less), stopping at each action that
  // falls due on the way to run it at its time; ends the waits whose deadline is reached.
  void advance(std::chrono::microseconds by);
  // Moves the wall clock only (the monotonic reading never goes back).
  void setWallClock(Date date);
  // Runs `action` once the wall reading reaches `when`, on the thread that moves the clock there and
  // with no lock held. Actions due at the same time run in the order they were set.
  void at(Date when, std::function<void()> action);

  // Blocks for real, at most `patience`, until some thread waits on this clock for a deadline still
  // ahead; how far ahead the earliest such deadline lies. Nothing when no such wait came.
  std::optional<std::chrono::microseconds> nextWait(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::chrono::steady_clock::time_point deadline;
    Semaphore* semaphore;  // null for a sleep or a poll
    int wakeFd = -1;       // a poll's eventfd, written once the deadline is reached
  };

  // Moves the clock forward to `target`, running the actions due on the way; after each action,
  // stops where it is when `stopEarly` answers true (then returns true).
  bool moveTo(std::chrono::steady_clock::time_point target, const std::function<bool()>& stopEarly) const;
  void stepLocked(std::chrono::microseconds by) const;
  void wakeWaitersLocked() const;

  const Waits waits_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // the time moved or a wait began
  mutable Date wall_;
  mutable std::chrono::steady_clock::time_point monotonic_;
  mutable std::multimap<Date, std::function<void()>> actions_;
  mutable std::list<Waiter*> waiters_;
};

}  // namespace kestrova
