/*
 * Supplies real time from the system clocks and a hand-driven time for tests. The fake clock keeps
 * its two readings, the pending actions and a list of blocked waits under one mutex. Its monotonic
 * reading moves through moveTo(), which steps to each due action, runs it unlocked and goes on; a
 * step wakes the waits whose deadline has come. A blocked wait registers a Waiter from its own
 * stack and must remove it under the mutex before returning. Lock order is clock first, then
 * semaphore.
 */
#include "platform/time/Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrova {

using std::chrono::microseconds;
using std::chrono::steady_clock;

namespace {

// What is ready among `entries` now, without waiting.
int pollNow(std::span<pollfd> entries) {
  for (;;) {
    const int ready = ::poll(entries.data(), entries.size(), 0);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

bool Clock::waitFor(Semaphore& semaphore, microseconds timeout) const {
  const steady_clock::time_point start = monotonicNow();
  // Comparing with the room left avoids overflow in start + timeout. With 10 s left before the
  // clock's maximum, a 60 s timeout waits until the maximum.
  const auto room = std::chrono::duration_cast<microseconds>(steady_clock::time_point::max() - start);
  const steady_clock::time_point deadline = timeout >= room ? steady_clock::time_point::max() : start + timeout;
  return waitUntil(semaphore, deadline);
}

Date SystemClock::now() const {
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

steady_clock::time_point SystemClock::monotonicNow() const { return steady_clock::now(); }

void SystemClock::sleepFor(microseconds duration) const {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

bool SystemClock::waitUntil(Semaphore& semaphore, steady_clock::time_point deadline) const {
  return semaphore.acquireUntil(deadline);
}

int SystemClock::pollUntil(std::span<pollfd> entries, steady_clock::time_point deadline) const {
  for (;;) {
    const auto now = steady_clock::now();
    // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and spin until the
    // deadline.
    const long long left = deadline <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // poll takes an int of milliseconds: a far deadline is waited for a minute at a time.
    const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return ready;
    // A 0 may only mean that a one-minute slice ended, so the deadline decides; an interrupted
    // poll loops too.
    if (ready == 0 && steady_clock::now() >= deadline) return 0;
  }
}

const SystemClock& SystemClock::shared() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(Date start, Waits waits) : waits_(waits), wall_(start), monotonic_(std::chrono::hours(1)) {}

Date FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

steady_clock::time_point FakeClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeClock::advance(microseconds by) {
  if (by.count() <= 0) return;
  moveTo(monotonicNow() + by, nullptr);
}

void FakeClock::setWallClock(Date date) {
  std::lock_guard lock(mutex_);
  // Neither runs actions nor wakes waits: an action whose date is jumped over runs at the next
  // move of the clock.
  wall_ = date;
}

void FakeClock::at(Date when, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  actions_.emplace(when, std::move(action));
}

void FakeClock::sleepFor(microseconds duration) const {
  if (duration.count() <= 0) return;
  std::unique_lock lock(mutex_);
  Waiter sleeper{monotonic_ + duration, nullptr};
  if (waits_ == Waits::advanceTheClock) {
    lock.unlock();
    moveTo(sleeper.deadline, nullptr);
    return;
  }
  waiters_.push_back(&sleeper);
  changed_.notify_all();
  changed_.wait(lock, [&] { return monotonic_ >= sleeper.deadline; });
  waiters_.remove(&sleeper);
}

bool FakeClock::waitUntil(Semaphore& semaphore, steady_clock::time_point deadline) const {
  if (semaphore.tryAcquire()) return true;
  if (waits_ == Waits::advanceTheClock) {
    // A true moveTo() means the callback has already taken the signal; the last try catches one
    // that arrived without an action.
    return moveTo(deadline, [&] { return semaphore.tryAcquire(); }) || semaphore.tryAcquire();
  }
  Waiter waiter{deadline, &semaphore};
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that adds the waiter, so the clock cannot pass the deadline
    // unnoticed in between.
    if (monotonic_ >= deadline) return semaphore.tryAcquire();
    waiters_.push_back(&waiter);
    changed_.notify_all();
  }
  // Never holds the semaphore's lock while taking the clock's: advance() takes them the other way.
  for (;;) {
    // Read before both checks, so that a wake() arriving after them differs from the count seen
    // here.
    const std::uint64_t seenWakeCount = semaphore.wakeCount();
    const bool signalled = semaphore.tryAcquire();
    {
      std::lock_guard lock(mutex_);
      if (signalled || monotonic_ >= deadline) {
        waiters_.remove(&waiter);
        if (signalled) return true;
        break;
      }
    }
    semaphore.waitForSignalOrWake(seenWakeCount);
  }
  return semaphore.tryAcquire();
}

int FakeClock::pollUntil(std::span<pollfd> entries, steady_clock::time_point deadline) const {
  if (const int ready = pollNow(entries); ready != 0) return ready;
  // A wait without a deadline is not the clock's to end, in either mode.
  if (waits_ == Waits::advanceTheClock && deadline != steady_clock::time_point::max()) {
    moveTo(deadline, [&] { return pollNow(entries) != 0; });
    return pollNow(entries);
  }
  // The poll watches an eventfd of its own besides, which advance() writes once the deadline is reached.
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return -1;
  Waiter waiter{deadline, nullptr, wakeFd};
  {
    std::lock_guard lock(mutex_);
    if (monotonic_ >= deadline) {
      ::close(wakeFd);
      return pollNow(entries);
    }
    waiters_.push_back(&waiter);
    changed_.notify_all();
  }
  // Polling a copy keeps the eventfd out of the caller's span; revents are copied back below.
  std::vector<pollfd> watched(entries.begin(), entries.end());
  watched.push_back({wakeFd, POLLIN, 0});
  int ready = 0;
  do {
    ready = ::poll(watched.data(), watched.size(), -1);
  } while (ready < 0 && errno == EINTR);
  // Saved because close() may change errno.
  const int pollError = errno;
  {
    std::lock_guard lock(mutex_);
    // Removed before the close, or a step of the clock could write to a descriptor number already
    // reused.
    waiters_.remove(&waiter);
  }
  ::close(wakeFd);
  if (ready < 0) {
    errno = pollError;
    return -1;
  }
  // Counted anew because poll's result includes the eventfd: 1 with only that one ready becomes 0.
  int readyEntries = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    entries[index].revents = watched[index].revents;
    if (entries[index].revents != 0) ++readyEntries;
  }
  return readyEntries;  // none: only the deadline was reached
}

std::optional<microseconds> FakeClock::nextWait(std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  bool found = false;
  steady_clock::time_point earliest;
  const auto findEarliestAhead = [&] {
    found = false;
    for (const Waiter* waiter : waiters_) {
      // Skips waits whose deadline has come but whose thread has not yet removed them.
      if (waiter->deadline <= monotonic_ || (found && waiter->deadline >= earliest)) continue;
      earliest = waiter->deadline;
      found = true;
    }
    return found;
  };
  if (!changed_.wait_for(lock, patience, findEarliestAhead)) return std::nullopt;
  return std::chrono::duration_cast<microseconds>(earliest - monotonic_);
}

bool FakeClock::moveTo(steady_clock::time_point target, const std::function<bool()>& stopEarly) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Worked out again each round, since an action may move the clock itself. With 10 s to go and
    // an action due in 4 s, the clock steps 4 s, runs it, then has 6 s left.
    const auto ahead = std::max(std::chrono::duration_cast<microseconds>(target - monotonic_), microseconds(0));
    const auto next = actions_.begin();
    if (next == actions_.end() || next->first > wall_ + ahead) break;
    stepLocked(std::max(next->first - wall_, microseconds(0)));
    auto action = std::move(next->second);
    // Erased before unlocking, so it runs once and may itself call at() or advance().
    actions_.erase(next);
    lock.unlock();
    action();
    if (stopEarly && stopEarly()) return true;
    lock.lock();
  }
  if (target > monotonic_) stepLocked(std::chrono::duration_cast<microseconds>(target - monotonic_));
  return false;
}

void FakeClock::stepLocked(microseconds by) const {
  wall_ += by;
  monotonic_ += by;
  wakeWaitersLocked();
}

void FakeClock::wakeWaitersLocked() const {
  changed_.notify_all();
  for (const Waiter* waiter : waiters_) {
    if (monotonic_ < waiter->deadline) continue;
    if (waiter->semaphore != nullptr) waiter->semaphore->wake();
    if (waiter->wakeFd >= 0) {
      // An eventfd keeps its count until read, so a write made before the poll begins still ends
      // it.
      const std::uint64_t one = 1;
      (void)!::write(waiter->wakeFd, &one, sizeof one);
    }
  }
}

}  // namespace kestrova
