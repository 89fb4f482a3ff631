#include "platform/net/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/Eventually.h"

namespace kestrova {
namespace worker_pool_test {

using namespace std::chrono_literals;

// Jobs that wait until they are let go, counting how many have started.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  bool open = false;

  void pass() {
    std::unique_lock guard(lock);
    ++started;
    changed.notify_all();
    changed.wait(guard, [this] { return open; });
  }
  void waitForStarted(int count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return started >= count; });
  }
  void letGo() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

TEST(WorkerPool, ThreadsStartedForABurstEndOnceItIsOverAndTheKeptOnesStay) {
  WorkerPool pool(16, "pool-test", 50ms);
  pool.startThreads(2);
  ASSERT_EQ(pool.threadCount(), 2u);

  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    Gate gate;
    for (int job = 0; job < 12; ++job) pool.submit([&gate] { gate.pass(); });
    gate.waitForStarted(12);
    EXPECT_GE(pool.threadCount(), 12u) << "a thread for every job at once";
    gate.letGo();
    EXPECT_TRUE(testing::eventually([&] { return pool.threadCount() == 2; }, 30s)) << pool.threadCount();
  }

  // The kept threads still run what comes next.
  Gate gate;
  gate.letGo();
  pool.submit([&gate] { gate.pass(); });
  gate.waitForStarted(1);
  EXPECT_EQ(pool.threadCount(), 2u);
}

}  // namespace worker_pool_test
}  // namespace kestrova
