#include "platform/net/TimedWorkPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(SynchronizedResultBox, KeepsTheFirstOutcomeAndTimesOutWithoutOne) {
  SynchronizedResult<int> box;
  EXPECT_FALSE(box.wait(10ms).has_value());
  EXPECT_TRUE(box.complete(1));
  EXPECT_FALSE(box.complete(2));
  EXPECT_EQ(std::get<int>(*box.wait(0ms)), 1);

  // An outcome that arrives after the wait gave up is not returned by that wait.
  SynchronizedResult<int> late;
  std::thread worker([&] {
    std::this_thread::sleep_for(60ms);
    late.complete(7);
  });
  EXPECT_FALSE(late.wait(5ms).has_value());
  worker.join();
  EXPECT_EQ(std::get<int>(*late.wait(0ms)), 7);
}

TEST(TimedWork, GivesValuesErrorsAndTimeOuts) {
  TimedWorkPool pool(4, 2);
  auto value = pool.run<int>([] { return 42; }, 1s);
  ASSERT_EQ(value.kind, TimedWorkPool::Result<int>::Kind::value);
  EXPECT_EQ(*value.value, 42);

  auto failed = pool.run<int>([]() -> int { throw std::runtime_error("disk gone"); }, 1s);
  ASSERT_EQ(failed.kind, TimedWorkPool::Result<int>::Kind::failed);
  EXPECT_THROW(std::rethrow_exception(failed.error), std::runtime_error);

  std::atomic<bool> release{false};
  auto slow = pool.run<int>(
      [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        return 1;
      },
      20ms);
  EXPECT_EQ(slow.kind, TimedWorkPool::Result<int>::Kind::timedOut);
  EXPECT_EQ(pool.abandonedCount(), 1u);
  release = true;
  for (int attempt = 0; attempt < 500 && pool.abandonedCount() > 0; ++attempt) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.abandonedCount(), 0u);
}

TEST(TimedWork, RefusesWorkWhileTooManyStragglersAreStillRunning) {
  TimedWorkPool pool(2, 1);
  std::atomic<bool> release{false};
  const auto stuck = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
    return 0;
  };
  EXPECT_EQ(pool.run<int>(stuck, 5ms).kind, TimedWorkPool::Result<int>::Kind::timedOut);
  EXPECT_EQ(pool.run<int>(stuck, 5ms).kind, TimedWorkPool::Result<int>::Kind::timedOut);
  EXPECT_EQ(pool.run<int>([] { return 1; }, 1s).kind, TimedWorkPool::Result<int>::Kind::refused);
  release = true;
  for (int attempt = 0; attempt < 500 && pool.abandonedCount() > 0; ++attempt) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.run<int>([] { return 1; }, 1s).kind, TimedWorkPool::Result<int>::Kind::value);
}

}  // namespace
}  // namespace kestrova
