#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {
namespace clock_test {

using namespace std::chrono_literals;
using std::chrono::microseconds;

template <class T>
bool isDone(const std::future<T>& waiting) {
  return waiting.wait_for(0s) == std::future_status::ready;
}

// A pipe, for polls on its reading end.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // pollUntil() on the reading end: what it gave, or 2 when it gave 1 without the end readable.
  int poll(const Clock& clock, std::chrono::steady_clock::time_point deadline) const {
    pollfd entry{fds[0], POLLIN, 0};
    const int ready = clock.pollUntil(std::span(&entry, 1), deadline);
    return ready == 1 && (entry.revents & POLLIN) == 0 ? 2 : ready;
  }
  void put() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  void take() const {
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  }
  int fds[2] = {-1, -1};
};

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

TEST(FakeClock, APollEndsWhenItsDescriptorIsReadyOrOnceTheClockIsMovedToItsDeadline) {
  FakeClock clock;
  Pipe channel;
  auto timedOut = std::async(std::launch::async, [&] { return channel.poll(clock, clock.monotonicNow() + 10s); });
  ASSERT_EQ(clock.nextWait(), microseconds(10s));
  clock.advance(9s);
  EXPECT_EQ(clock.nextWait(), microseconds(1s));  // still polling, one second to go
  EXPECT_FALSE(isDone(timedOut));
  clock.advance(1s);
  EXPECT_EQ(timedOut.get(), 0);

  auto readable = std::async(std::launch::async, [&] { return channel.poll(clock, clock.monotonicNow() + 10s); });
  ASSERT_EQ(clock.nextWait(), microseconds(10s));
  channel.put();
  EXPECT_EQ(readable.get(), 1);
  EXPECT_EQ(clock.nextWait(10ms), std::nullopt);  // the ended poll waits no more

  // A deadline already reached only looks at what is ready.
  EXPECT_EQ(channel.poll(clock, clock.monotonicNow()), 1);
  channel.take();
  EXPECT_EQ(channel.poll(clock, clock.monotonicNow()), 0);

  // A clock that advances itself moves to the deadline of a poll that would wait.
  FakeClock advancing(FakeClock::Waits::advanceTheClock);
  const auto start = advancing.monotonicNow();
  EXPECT_EQ(channel.poll(advancing, start + 5s), 0);
  EXPECT_EQ(advancing.monotonicNow(), start + 5s);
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

TEST(SystemClock, PollsEndWhenADescriptorIsReadyOrAtTheirDeadline) {
  const Clock& clock = SystemClock::shared();
  Pipe channel;
  const auto start = clock.monotonicNow();
  EXPECT_EQ(channel.poll(clock, start + 20ms), 0);
  EXPECT_GE(clock.monotonicNow() - start, 20ms);

  auto readable = std::async(std::launch::async, [&] { return channel.poll(clock, clock.monotonicNow() + 1h); });
  channel.put();
  EXPECT_EQ(readable.get(), 1);
}

}  // namespace clock_test
}  // namespace kestrova
