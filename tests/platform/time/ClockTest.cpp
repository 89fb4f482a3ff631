#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {
namespace clock_test {

using namespace std::chrono_literals;
using std::chrono::microseconds;

bool isDone(const std::future<bool>& waiting) { return waiting.wait_for(0s) == std::future_status::ready; }

TEST(FakeClock, ASleepOnAnotherThreadEndsOnlyWhenTheClockReachesItsDeadline) {
  FakeClock clock;
  const auto start = clock.monotonicNow();
  auto sleeping = std::async(std::launch::async, [&] {
    clock.sleepFor(5s);
    return clock.monotonicNow() - start >= 5s;
  });
  EXPECT_EQ(clock.nextWait(), microseconds(5s));
  clock.advance(4s);
  EXPECT_EQ(clock.nextWait(), microseconds(1s));  // still asleep, one second to go
  EXPECT_FALSE(isDone(sleeping));
  clock.advance(2s);
  EXPECT_TRUE(sleeping.get());
  EXPECT_EQ(clock.nextWait(10ms), std::nullopt);
}

TEST(FakeClock, AWaitEndsOnASignalOrOnceTheClockIsMovedToItsDeadline) {
  FakeClock clock;
  Semaphore semaphore;

  auto signalled = std::async(std::launch::async, [&] { return clock.waitFor(semaphore, 10s); });
  ASSERT_EQ(clock.nextWait(), microseconds(10s));
  semaphore.signal();
  EXPECT_TRUE(signalled.get());

  auto timedOut = std::async(std::launch::async, [&] { return clock.waitFor(semaphore, 10s); });
  ASSERT_EQ(clock.nextWait(), microseconds(10s));
  clock.advance(10s);
  EXPECT_FALSE(timedOut.get());

  // A signal given before the wait is taken at once, even with the deadline already reached; each
  // signal lets one wait through.
  semaphore.signal();
  EXPECT_TRUE(clock.waitUntil(semaphore, clock.monotonicNow()));
  EXPECT_FALSE(clock.waitUntil(semaphore, clock.monotonicNow()));
}

TEST(FakeClock, ClockAdvancingWaitsRunTheActionsDueOnTheWayAndStopAtTheirSignal) {
  FakeClock clock(FakeClock::Waits::advanceTheClock);
  Semaphore semaphore;
  const Date start = clock.now();
  std::vector<std::string> ran;
  clock.at(start + 3s, [&] { ran.push_back("3 s, signals"); semaphore.signal(); });
  clock.at(start + 1s, [&] { ran.push_back("1 s"); });
  clock.at(start + 8s, [&] { ran.push_back("8 s"); });

  EXPECT_TRUE(clock.waitFor(semaphore, 5s));  // ended by the signal at 3 s
  EXPECT_EQ(clock.now(), start + 3s);
  EXPECT_FALSE(clock.waitFor(semaphore, 2s));
  EXPECT_EQ(clock.now(), start + 5s);
  clock.sleepFor(1s);
  EXPECT_EQ(clock.now(), start + 6s);
  clock.advance(10s);  // advance() runs due actions too
  EXPECT_EQ(clock.now(), start + 16s);
  EXPECT_EQ(ran, (std::vector<std::string>{"1 s", "3 s, signals", "8 s"}));

  // A time-out past the end of the monotonic range waits until that end instead of overflowing.
  EXPECT_FALSE(clock.waitFor(semaphore, microseconds::max()));
  EXPECT_GT(clock.monotonicNow(), std::chrono::steady_clock::time_point() + std::chrono::hours(24 * 365 * 250));
}

TEST(SystemClock, WaitsEndOnASignalOrAtTheirDeadline) {
  const Clock& clock = SystemClock::shared();
  Semaphore semaphore;
  EXPECT_FALSE(clock.waitFor(semaphore, 0s));
  const auto start = clock.monotonicNow();
  EXPECT_FALSE(clock.waitFor(semaphore, 20ms));
  EXPECT_GE(clock.monotonicNow() - start, 20ms);

  auto waiting = std::async(std::launch::async, [&] { return clock.waitFor(semaphore, std::chrono::hours(1)); });
  semaphore.signal();
  EXPECT_TRUE(waiting.get());
}

}  // namespace clock_test
}  // namespace kestrova
