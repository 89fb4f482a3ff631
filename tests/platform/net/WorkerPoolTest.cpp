#include "platform/net/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "support/Eventually.h"

namespace kestrova {
namespace worker_pool_test {

using namespace std::chrono_literals;

// Jobs that wait until they are let go, counting how many have started and on which threads.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  std::vector<long> threads;
  bool open = false;

  void pass() {
    std::unique_lock guard(lock);
    ++started;
    threads.push_back(static_cast<long>(::syscall(SYS_gettid)));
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

// The live threads of this process that carry `name`, as the kernel lists them: a pool's threads,
// whichever of them ran the jobs, and without those that have ended.
std::vector<long> threadsNamed(const std::string& name) {
  std::vector<long> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    if (std::getline(comm, threadName) && threadName == name) found.push_back(std::stol(task.path().filename()));
  }
  return found;
}

// What the kernel says of a thread: its state letter and how often it has left a CPU, for a wait or
// taken off by the scheduler. A thread asleep in a wait keeps both.
struct ThreadActivity {
  char state = '?';
  long switches = 0;
  bool operator==(const ThreadActivity&) const = default;
};

std::optional<ThreadActivity> activityOf(long threadID) {
  std::ifstream status("/proc/self/task/" + std::to_string(threadID) + "/status");
  ThreadActivity activity;
  int fieldsRead = 0;
  for (std::string line; std::getline(status, line);) {
    const auto value = line.substr(line.find(':') + 1);
    if (line.starts_with("State:")) {
      activity.state = value.at(value.find_first_not_of(" \t"));
      ++fieldsRead;
    } else if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      activity.switches += std::stol(value);
      ++fieldsRead;
    }
  }
  if (fieldsRead != 3) return std::nullopt;
  return activity;
}

std::vector<std::optional<ThreadActivity>> activitiesOf(const std::vector<long>& threads) {
  std::vector<std::optional<ThreadActivity>> activities;
  for (const long thread : threads) activities.push_back(activityOf(thread));
  return activities;
}

// Whether every one of the threads slept through `span` without being put on a CPU once.
bool sleptThrough(const std::vector<long>& threads, std::chrono::milliseconds span) {
  const auto before = activitiesOf(threads);
  std::this_thread::sleep_for(span);
  const auto after = activitiesOf(threads);
  for (std::size_t index = 0; index < threads.size(); ++index) {
    if (!before[index] || before[index]->state != 'S' || before[index] != after[index]) return false;
  }
  return true;
}

// The pool named `name` is down to `kept` threads, and they sleep while it is idle: none wakes
// in `idleTimes` of its idle time. First they must have settled into their waits: a thread that
// has just run a job, or that a busy core took off its CPU on the way, is not asleep yet, and one
// that is ending, or so new that it has no name yet, may still be listed in place of a kept one. A
// thread that counted its idle time never settles, or wakes in the span judged after.
::testing::AssertionResult keptThreadsSleep(const std::string& name, std::size_t kept,
                                            std::chrono::milliseconds idleTimeout, int idleTimes) {
  std::vector<long> threads;
  if (!testing::eventually([&] {
        threads = threadsNamed(name);
        return threads.size() == kept && sleptThrough(threads, 3 * idleTimeout);
      }))
    return ::testing::AssertionFailure() << "the " << threads.size() << " threads named " << name << " (of "
                                         << kept << " kept) never all slept through three idle times";
  const auto before = activitiesOf(threads);
  std::this_thread::sleep_for(idleTimes * idleTimeout);
  const auto after = activitiesOf(threads);
  for (std::size_t index = 0; index < threads.size(); ++index) {
    if (!after[index]) return ::testing::AssertionFailure() << "kept thread " << threads[index] << " ended";
    if (after[index] != before[index])
      return ::testing::AssertionFailure() << "kept thread " << threads[index] << " woke while the pool was idle: "
                                           << before[index]->switches << " switches, then " << after[index]->switches
                                           << " in state " << after[index]->state;
  }
  return ::testing::AssertionSuccess();
}

TEST(WorkerPool, ThreadsStartedForABurstEndOnceItIsOverAndTheKeptOnesStayAsleep) {
  const std::string name = "pool-burst";
  Gate bursts[2], next;  // before the pool, whose threads use them until it has joined them
  WorkerPool pool(16, name, 50ms);
  pool.startThreads(2);
  ASSERT_EQ(pool.threadCount(), 2u);

  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    Gate& gate = bursts[burst - 1];
    for (int job = 0; job < 12; ++job) pool.submit([&gate] { gate.pass(); });
    gate.waitForStarted(12);
    EXPECT_GE(pool.threadCount(), 12u) << "a thread for every job at once";
    gate.letGo();
    EXPECT_TRUE(testing::eventually([&] { return pool.threadCount() == 2; })) << pool.threadCount();
    ASSERT_TRUE(keptThreadsSleep(name, 2, 50ms, 10));
  }

  // The kept threads, asleep, run what comes next: no thread is started for it.
  const auto kept = threadsNamed(name);
  next.letGo();
  pool.submit([&next] { next.pass(); });
  next.waitForStarted(1);
  EXPECT_EQ(pool.threadCount(), 2u);
  EXPECT_NE(std::find(kept.begin(), kept.end(), next.threads.front()), kept.end()) << "ran on a new thread";
}

TEST(WorkerPool, AnIdleKeptThreadSleepsUntilTheNextJob) {
  const std::string name = "pool-idle";
  Gate first, next;
  WorkerPool pool(4, name, 10ms);
  pool.startThreads(1);
  first.letGo();
  pool.submit([&first] { first.pass(); });
  first.waitForStarted(1);

  // Thirty idle times after a job: a thread that counted them would have woken for each.
  ASSERT_TRUE(keptThreadsSleep(name, 1, 10ms, 30));

  const auto kept = threadsNamed(name);
  next.letGo();
  pool.submit([&next] { next.pass(); });
  next.waitForStarted(1);
  EXPECT_EQ(next.threads, kept) << "the kept thread runs the next job";
  EXPECT_EQ(pool.threadCount(), 1u);
}

// A thread that startThreads() started takes a job submitted before it first waits: jobs submitted
// at once after it need no further thread.
TEST(WorkerPool, ThreadsStillStartingTakeTheJobsSubmittedAtOnce) {
  for (const std::size_t count : {1u, 2u, 4u}) {
    SCOPED_TRACE(count);
    Gate gate;
    WorkerPool pool(8, "pool-starting", 10min);
    pool.startThreads(count);
    for (std::size_t job = 0; job < count; ++job) pool.submit([&gate] { gate.pass(); });
    gate.waitForStarted(static_cast<int>(count));
    EXPECT_EQ(pool.threadCount(), count);
    gate.letGo();
  }
}

// An owner that ends with its process waits a while for the jobs, never for one that does not end.
TEST(WorkerPool, WaitingUntilIdleGivesUpOnAJobThatDoesNotEndAndSeesItEnd) {
  Gate gate;
  WorkerPool pool(2, "pool-idle", 10min);
  EXPECT_TRUE(pool.waitUntilIdle(0ms)) << "no job yet";
  pool.submit([&gate] { gate.pass(); });
  gate.waitForStarted(1);
  EXPECT_FALSE(pool.waitUntilIdle(50ms));
  gate.letGo();
  EXPECT_TRUE(pool.waitUntilIdle(60s));
}

}  // namespace worker_pool_test
}  // namespace kestrova
