/*
 * Checks three things that hold the client back: the wait for free memory, the gate that serves
 * one holder at a time, and the time limit around an operation. The memory and limit cases mainly
 * use a fake clock, so long waits take no real time. Where a thread has to be waiting first, the
 * test sees it through nextWait() or waiting() before it moves the clock, requests a stop or
 * releases the gate. Without that step the event could come before the wait it is meant to end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "core/v3/V3MutationEffect.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3MemoryGovernor.h"
#include "phone/v3client/V3Seconds.h"
#include "phone/v3client/V3SerialGate.h"
#include "phone/v3client/V3TimeLimit.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/net/URLError.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_back_pressure_test {

using namespace std::chrono_literals;
using v3clienttest::failureOf;

// Blocks until `stop` is requested, as an exchange with a stalled agent does.
void stallUntilStopped(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // Nothing notifies this variable and the predicate is never true, so a stop request is the one
  // way out. The wait then returns normally, without throwing; with a token that can't be stopped
  // it would block for good.
  never.wait(lock, stop, [] { return false; });
}

// A governor on a clock that each pause moves forward, counting the readings and the pauses.
struct MemoryGovernorWait : ::testing::Test {
  FakeClock clock{FakeClock::Waits::advanceTheClock};
  std::optional<std::int64_t> available;
  int readings = 0;
  std::vector<double> pauses;

  V3MemoryGovernor make(double pollInterval, double maximumWait) {
    return V3MemoryGovernor(
        [this] { return available; }, 1000, pollInterval, maximumWait,
        [this] {
          ++readings;
          return v3MonotonicSeconds(clock);
        },
        [this](double seconds, std::stop_token) {
          pauses.push_back(seconds);
          // Rounds to whole microseconds, where a plain conversion would truncate: 0.05 s becomes
          // 50,000. Moving the clock here is what lets the governor's deadline arrive.
          clock.sleepFor(std::chrono::microseconds(std::llround(seconds * 1e6)));
        });
  }
};

TEST_F(MemoryGovernorWait, ARequestWithHeadroomOrWithoutAFigureNeverWaits) {
  // No figure counts as headroom, and the bound is inclusive: 1000 available against a minimum of
  // 1000 passes.
  for (const std::optional<std::int64_t> figure : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1000),
                                                   std::optional<std::int64_t>(1'000'000)}) {
    available = figure;
    readings = 0;
    make(0.05, 3.0).waitForHeadroom();
    EXPECT_EQ(readings, 1);
    EXPECT_TRUE(pauses.empty());
  }
  V3MemoryGovernor::live().waitForHeadroom();
  V3MemoryGovernor::unlimited().waitForHeadroom();
  // This is 6 * 1024 * 1024 bytes.
  EXPECT_EQ(V3MemoryGovernor::live().minimumBytes, 6'291'456);
  EXPECT_FALSE(V3MemoryGovernor::live().availableBytes().has_value());
}

TEST_F(MemoryGovernorWait, LowMemoryPollsUntilTheWaitIsUsedUpThenRefuses) {
  available = 999;  // one byte short
  EXPECT_EQ(failureOf<V3EngineError>([&] { make(0.05, 3.0).waitForHeadroom(); }),
            V3EngineError(V3EngineError::Case::memoryPressure));
  // 3.0 s in steps of 0.05 s makes 60 pauses; one either way allows for floating-point rounding at
  // the deadline.
  EXPECT_GE(pauses.size(), 59u);
  EXPECT_LE(pauses.size(), 61u);

  pauses.clear();
  EXPECT_THROW(make(0.05, 0).waitForHeadroom(), V3EngineError);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(MemoryGovernorWait, HeadroomThatComesBackEndsTheWait) {
  available = 10;
  auto governor = make(0.05, 3.0);
  // A copy of the old callback, since the replacement calls it and would otherwise call itself.
  // Calls one to three report 10 bytes and the fourth 5000, so three pauses lie between them.
  const auto reading = governor.availableBytes;
  int calls = 0;
  governor.availableBytes = [&] { return ++calls < 4 ? reading() : std::optional<std::int64_t>(5000); };
  governor.waitForHeadroom();
  EXPECT_EQ(pauses.size(), 3u);
}

TEST_F(MemoryGovernorWait, APauseNeverDropsBelowOneMillisecond) {
  available = 0;
  // NaN is included because ordering comparisons with it are false, so a careless lower bound
  // could let it through. 0.0005 s is a positive interval that must still be raised to 0.001.
  for (const double interval : {0.0, -2.0, 0.0005, std::numeric_limits<double>::quiet_NaN()}) {
    pauses.clear();
    EXPECT_THROW(make(interval, 0.0035).waitForHeadroom(), V3EngineError);
    ASSERT_FALSE(pauses.empty()) << interval;
    for (const double pause : pauses) EXPECT_EQ(pause, 0.001) << interval;
  }
}

TEST(MemoryGovernorSleep, AStoppedWaitEndsWithTheCancellationOfItsSleep) {
  FakeClock clock;  // never moves by itself: only the stop can end the pause
  const V3MemoryGovernor governor([] { return std::optional<std::int64_t>(0); }, 1000, 10.0, 3600.0, clock);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { governor.waitForHeadroom(stop.get_token()); });
  // Seeing the 10 s pause first shows the governor is asleep, so the stop ends a running wait and
  // not one about to begin.
  ASSERT_EQ(clock.nextWait(), std::chrono::microseconds(10s));
  stop.request_stop();
  const auto cancelled = failureOf<URLError>([&] { waiting.get(); });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->code(), URLErrorCode::cancelled);
}

TEST(V3SerialGate, ServesWaitersFirstComeFirstServed) {
  V3SerialGate gate;
  gate.acquire();
  std::mutex mutex;
  std::vector<char> order;
  std::vector<std::thread> waiters;
  for (const char name : {'A', 'B', 'C'}) {
    // Read before the thread starts; the loop at the end waits until the count moves, so A, B and
    // C queue in that order whatever the scheduler does.
    const std::size_t ahead = gate.waiting();
    waiters.emplace_back([&, name] {
      gate.acquire();
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
      }
      gate.release();
    });
    while (gate.waiting() == ahead) std::this_thread::yield();
  }
  gate.release();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
  EXPECT_FALSE(gate.isBusy());
  gate.acquire();  // a free gate is taken at once
  gate.release();
  gate.release();  // releasing a free gate leaves it free
  EXPECT_FALSE(gate.isBusy());
}

TEST(V3SerialGate, AStoppedWaiterLeavesTheQueueWithoutTheGate) {
  V3SerialGate gate;
  gate.acquire();
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { gate.acquire(stop.get_token()); });
  while (gate.waiting() == 0) std::this_thread::yield();
  auto patient = std::async(std::launch::async, [&] { V3SerialGate::Hold hold(gate); });
  while (gate.waiting() == 1) std::this_thread::yield();

  stop.request_stop();
  const auto failure = failureOf<URLError>([&] { cancelled.get(); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), URLErrorCode::cancelled);
  // Read after cancelled.get(), so the stopped waiter has already left the queue and the one
  // counted is the patient waiter.
  EXPECT_EQ(gate.waiting(), 1u);
  gate.release();  // goes to the patient waiter, which gives it back
  patient.get();
  EXPECT_FALSE(gate.isBusy());
  gate.acquire();
  // This thread holds the gate itself, so queueing here would block forever; the stop already
  // requested has to be noticed instead.
  EXPECT_THROW(gate.acquire(stop.get_token()), URLError) << "a stopped caller does not queue";
  EXPECT_EQ(gate.waiting(), 0u);
  gate.release();
}

TEST(V3SerialGate, AHoldGivesTheGateBackWhenTheWorkFails) {
  V3SerialGate gate;
  EXPECT_THROW(
      {
        V3SerialGate::Hold hold(gate);
        throw std::runtime_error("exchange failed");
      },
      std::runtime_error);
  EXPECT_FALSE(gate.isBusy());
}

// The time limit on a clock that moves only when the test says so; the operation runs on a thread
// of its own so the test can move the clock.
struct TimeLimitOnFakeClock : ::testing::Test {
  FakeClock clock;

  template <class Operation>
  auto start(double seconds, Operation operation, std::stop_token outer = {}) {
    // The operation and token are copied into the task. The future from std::async blocks in its
    // destructor, so a test must let the operation end, by the clock or a stop, even if it ignores
    // the answer.
    return std::async(std::launch::async, [this, seconds, operation, outer] {
      return withV3Timeout(seconds, operation, clock, outer);
    });
  }
};

TEST_F(TimeLimitOnFakeClock, AnAnswerBeforeTheLimitWins) {
  auto answer = start(1.0, [this](std::stop_token) {
    clock.sleepFor(200ms);
    return 7;
  });
  // Both the timer and the operation wait on the clock; move it once the operation's wait is there.
  while (clock.nextWait() != std::chrono::microseconds(200ms)) std::this_thread::yield();
  // The 1 s limit still has 800 ms to go after this step, so it can't compete with the answer.
  clock.advance(200ms);
  EXPECT_EQ(answer.get(), 7);
}

TEST_F(TimeLimitOnFakeClock, AStalledOperationIsStoppedAtTheLimitAndTimesOut) {
  std::atomic<bool> stopped = false;
  auto answer = start(1.0, [&](std::stop_token stop) {
    stallUntilStopped(stop);
    stopped = true;
    return 7;
  });
  ASSERT_EQ(clock.nextWait(), std::chrono::microseconds(1s));
  clock.advance(999ms);
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(failureOf<V3TransportError>([&] { answer.get(); }), V3TransportError(V3TransportError::Case::timedOut));
  // Already true here because the timed-out call returns after its operation has ended, which also
  // keeps the captured reference valid. The 7 it returned is dropped: past the limit the time-out
  // wins.
  EXPECT_TRUE(stopped);
}

// On the system clock the limits share one watching thread: a short limit set while a long one
// waits still ends its stalled operation, and a limit whose operation answered never stops it later.
TEST(TimeLimitOnTheSystemClock, EachLimitEndsItsOwnOperationAndNoOther) {
  std::stop_source releaseLong;
  auto longOne = std::async(std::launch::async, [&] {
    return withV3Timeout(
        600.0,
        [](std::stop_token stop) {
          stallUntilStopped(stop);
          return 1;
        },
        SystemClock::shared(), releaseLong.get_token());
  });
  std::atomic<bool> stopped = false;
  EXPECT_EQ(failureOf<V3TransportError>([&] {
              withV3Timeout(0.05, [&](std::stop_token stop) {
                stallUntilStopped(stop);
                stopped = true;
                return 2;
              });
            }),
            V3TransportError(V3TransportError::Case::timedOut));
  EXPECT_TRUE(stopped);

  std::stop_token answered;
  EXPECT_EQ(withV3Timeout(0.05, [&](std::stop_token stop) {
              answered = stop;
              return 3;
            }),
            3);
  // Three times the 50 ms limit in real time, so a timer left running would have fired. The copied
  // token stays valid after the call and would show the stop.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(answered.stop_requested());

  EXPECT_EQ(longOne.wait_for(0ms), std::future_status::timeout);
  releaseLong.request_stop();
  // An outer stop is not a time-out: the value the operation returns after it is passed on.
  EXPECT_EQ(longOne.get(), 1);
}

TEST_F(TimeLimitOnFakeClock, TheLimitNeverDropsBelowFiftyMilliseconds) {
  for (const double seconds : {0.0, -3.0, 0.01, std::numeric_limits<double>::quiet_NaN()}) {
    auto answer = start(seconds, [](std::stop_token stop) {
      stallUntilStopped(stop);
      return 1;
    });
    ASSERT_EQ(clock.nextWait(), std::chrono::microseconds(50ms)) << seconds;
    clock.advance(50ms);
    EXPECT_THROW(answer.get(), V3TransportError) << seconds;
  }
  // The clock stands still here, so an operation that answers at once succeeds even with a limit
  // of zero.
  auto quick = start(0.0, [](std::stop_token) { return 2; });
  EXPECT_EQ(quick.get(), 2);
}

TEST_F(TimeLimitOnFakeClock, TheOperationsOwnFailureWinsOverTheLimit) {
  auto failing = start(1.0, [](std::stop_token) -> int { throw V3Error(V3ErrorCode::diskLow); });
  EXPECT_EQ(failureOf<V3Error>([&] { failing.get(); }), V3Error(V3ErrorCode::diskLow));
}

TEST_F(TimeLimitOnFakeClock, NoEffectIsAnAnswerNotATimeOut) {
  // The result type is itself an optional, so an empty value must not be read as the lack of an
  // answer.
  auto answer = start(1.0, [](std::stop_token) { return std::optional<V3MutationEffect>(); });
  EXPECT_EQ(answer.get(), std::nullopt);
}

TEST_F(TimeLimitOnFakeClock, AnOuterStopReachesTheOperationAndItsOutcomeStands) {
  std::stop_source outer;
  auto answer = start(
      60.0,
      [](std::stop_token stop) -> int {
        stallUntilStopped(stop);
        throw URLError(URLErrorCode::cancelled, "cancelled");
      },
      outer.get_token());
  // A wait on the clock shows the limit is set, so the stop arrives during the call. The 60 s
  // never pass, which leaves the outer stop as the cause of the failure.
  ASSERT_TRUE(clock.nextWait().has_value());
  outer.request_stop();
  const auto failure = failureOf<URLError>([&] { answer.get(); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), URLErrorCode::cancelled);
}

}  // namespace v3_back_pressure_test
}  // namespace kestrova
