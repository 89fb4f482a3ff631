#include "platform/net/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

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

// How many times the thread has been put on a CPU (the kernel's scheduler statistics).
long timesScheduled(long threadID) {
  std::ifstream stats("/proc/self/task/" + std::to_string(threadID) + "/schedstat");
  long long onCPU = 0, waiting = 0, slices = -1;
  stats >> onCPU >> waiting >> slices;
  return static_cast<long>(slices);
}

TEST(WorkerPool, AnIdleKeptThreadSleepsUntilTheNextJob) {
  WorkerPool pool(4, "pool-test", 10ms);
  pool.startThreads(1);
  std::mutex lock;
  std::condition_variable ran;
  long threadID = 0;
  int jobs = 0;
  const auto job = [&] {
    std::lock_guard guard(lock);
    threadID = static_cast<long>(::syscall(SYS_gettid));
    ++jobs;
    ran.notify_all();
  };
  const auto waitForJobs = [&](int count) {
    std::unique_lock guard(lock);
    ran.wait(guard, [&] { return jobs >= count; });
  };
  pool.submit(job);
  waitForJobs(1);
  const long before = timesScheduled(threadID);
  ASSERT_GE(before, 0) << "no scheduler statistics for the pool's thread";

  // Thirty idle times: a thread that counted them would have woken for each.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(timesScheduled(threadID) - before, 2) << "the kept thread woke while the pool was idle";

  pool.submit(job);
  waitForJobs(2);
  EXPECT_EQ(pool.threadCount(), 1u);
}

}  // namespace worker_pool_test
}  // namespace kestrova
