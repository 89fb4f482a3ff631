/*
 * Checks the ways timed work can end: with a value, an error, a time-out or a refusal. A time-out
 * ends the caller's wait but not the job, which counts as abandoned until it finishes. The tests
 * hold such jobs on a promise, look at the counts meanwhile, then set the promise and poll until
 * the counts reach zero, since the jobs finish on other threads.
 */
#include "platform/net/TimedWorkPool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "support/Eventually.h"

namespace kestrova {
namespace timed_work_pool_test {

using namespace std::chrono_literals;

TEST(SynchronizedResultBox, KeepsTheFirstOutcomeAndTimesOutWithoutOne) {
  SynchronizedResult<int> box;
  EXPECT_FALSE(box.wait(10ms).has_value());
  EXPECT_TRUE(box.complete(1));
  EXPECT_FALSE(box.complete(2));
  // The outcome is already there, so a wait of no length finds it, and it is still the first one.
  EXPECT_EQ(std::get<int>(*box.wait(0ms)), 1);

  // An outcome that arrives after the wait gave up is not returned by that wait.
  SynchronizedResult<int> late;
  // Lets the worker complete the box only after the 5 ms wait has returned, so the order does not
  // depend on how the threads are scheduled.
  std::promise<void> waitEnded;
  std::thread worker([&, ended = waitEnded.get_future()] {
    ended.wait();
    late.complete(7);
  });
  EXPECT_FALSE(late.wait(5ms).has_value());
  waitEnded.set_value();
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

  std::promise<void> release;
  auto slow = pool.run<int>(
      [released = release.get_future().share()] {
        released.wait();
        return 1;
      },
      20ms);
  EXPECT_EQ(slow.kind, TimedWorkPool::Result<int>::Kind::timedOut);
  EXPECT_EQ(pool.abandonedCount(), 1u);
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return pool.abandonedCount() == 0; }));
}

TEST(TimedWork, RefusesWorkWhileTooManyStragglersAreStillRunning) {
  TimedWorkPool pool(2, 1);
  std::promise<void> release;
  // The future is shared, so both submissions of this lambda wait on the same promise and one
  // set_value lets them both go.
  const auto stuck = [released = release.get_future().share()] {
    released.wait();
    return 0;
  };
  EXPECT_EQ(pool.run<int>(stuck, 5ms).kind, TimedWorkPool::Result<int>::Kind::timedOut);
  EXPECT_EQ(pool.run<int>(stuck, 5ms).kind, TimedWorkPool::Result<int>::Kind::timedOut);
  // The two jobs above are still running, and with them this pool takes no third: it is refused
  // although it would return at once.
  EXPECT_EQ(pool.run<int>([] { return 1; }, 1s).kind, TimedWorkPool::Result<int>::Kind::refused);
  release.set_value();
  ASSERT_TRUE(testing::eventually([&] { return pool.abandonedCount() == 0; }));
  EXPECT_EQ(pool.run<int>([] { return 1; }, 1s).kind, TimedWorkPool::Result<int>::Kind::value);
}

// Stragglers held by one folder's disk refuse that folder's later work only: another folder's
// reads go on, and the held work shows its own folder, and no other, as not answering.
TEST(TimedWork, StragglersOfOneFolderNeverRefuseAnothersWork) {
  // Declared before the pool that is given it, so it is destroyed after the pool.
  ServedDiskCalls calls;
  TimedWorkPool pool(2, 1, calls);
  std::promise<void> release;
  const auto stuck = [released = release.get_future().share()] {
    released.wait();
    return 0;
  };
  using Kind = TimedWorkPool::Result<int>::Kind;
  EXPECT_EQ(pool.run<int>("/hung", stuck, 5ms).kind, Kind::timedOut);
  EXPECT_EQ(pool.run<int>("/hung", stuck, 5ms).kind, Kind::timedOut);
  EXPECT_EQ(pool.run<int>("/hung", [] { return 1; }, 1s).kind, Kind::refused);
  EXPECT_EQ(pool.abandonedCount("/hung"), 2u);

  // The allowance is long because this job should finish; the 5 ms above are short because those
  // jobs cannot.
  const auto served = pool.run<int>("/answers", [] { return 7; }, 10s);
  ASSERT_EQ(served.kind, Kind::value);
  EXPECT_EQ(*served.value, 7);
  EXPECT_EQ(pool.run<int>([] { return 8; }, 10s).kind, Kind::value);  // work on no folder

  // Two, not three: the refused job never became a call.
  EXPECT_EQ(calls.callsUnderWay("/hung"), 2u);
  EXPECT_TRUE(testing::eventually([&] { return !calls.answering("/hung", 1ms); }));
  EXPECT_TRUE(calls.answering("/answers", 1ms));
  EXPECT_EQ(calls.callsUnderWay(""), 0u);

  release.set_value();
  // Both counts are polled together, because the pool's and the folder's need not fall at the same
  // moment.
  ASSERT_TRUE(testing::eventually([&] { return pool.abandonedCount() == 0 && calls.callsUnderWay("/hung") == 0; }));
  EXPECT_EQ(pool.run<int>("/hung", [] { return 1; }, 10s).kind, Kind::value);
}

}  // namespace timed_work_pool_test
}  // namespace kestrova
