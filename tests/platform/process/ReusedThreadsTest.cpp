/*
 * Jobs given to a pool record the thread they ran on or block on purpose, and the pool's thread
 * counts then show whether threads were reused, added or ended. Promises carry the news out of the
 * jobs, while `eventually` polls for changes the pool makes only after a job has returned. The
 * last two tests cover a starter that throws and a pool carried across `fork`.
 */
#include "platform/process/ReusedThreads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "support/Eventually.h"

namespace kestrova {
namespace reused_threads_test {

using namespace std::chrono_literals;

// Jobs one after another reuse one thread; jobs at once each get a thread of their own (none waits
// behind another); once idle past the linger, the threads end.
TEST(ReusedThreads, ReusesAnIdleThreadRunsJobsAtOnceSideBySideAndLetsIdleThreadsGo) {
  ReusedThreads threads(systemThreadStarter(), 8, 2s);
  std::set<std::thread::id> seen;
  for (int job = 0; job < 5; ++job) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(threads.start([&ran] { ran.set_value(std::this_thread::get_id()); }));
    seen.insert(ran.get_future().get());
    // A job fulfils its promise while still on its thread. Without waiting for that thread to
    // become idle, the next start could need a second one, and `seen` would hold two ids.
    ASSERT_TRUE(testing::eventually([&] { return threads.idleThreads() == 1; }));
  }
  EXPECT_EQ(seen.size(), 1u) << "jobs one after another did not reuse the idle thread";

  constexpr int atOnce = 6;
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::vector<std::future<void>> arrived;
  std::vector<std::promise<void>> arrivals(atOnce);
  for (auto& arrival : arrivals) {
    arrived.push_back(arrival.get_future());
    // Each job keeps its thread until `letGo` is set, so a job queued behind another could not
    // report its arrival. The vector of promises has its full size already, so the references stay
    // valid.
    ASSERT_TRUE(threads.start([&arrival, released] {
      arrival.set_value();
      released.wait();
    }));
  }
  for (auto& arrival : arrived) {
    EXPECT_EQ(arrival.wait_for(30s), std::future_status::ready) << "a job waited behind another";
  }
  letGo.set_value();
  EXPECT_TRUE(testing::eventually([&] { return threads.threads() == 0; })) << threads.threads() << " threads stayed";
}

TEST(ReusedThreads, WithoutAThreadTheJobIsNotRun) {
  ReusedThreads threads([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool ran = false;
  // The starter's exception stays inside the pool; the caller learns of it from the false result.
  EXPECT_FALSE(threads.start([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(threads.threads(), 0u);
}

// A child forked while the pool has an idle thread has no such thread: its jobs run on its own.
TEST(ReusedThreads, AForkedChildRunsItsJobsOnThreadsOfItsOwn) {
  // The long linger keeps the idle thread in place up to the fork.
  ReusedThreads threads(systemThreadStarter(), 8, 30s);
  std::promise<void> ran;
  ASSERT_TRUE(threads.start([&ran] { ran.set_value(); }));
  ran.get_future().get();
  ASSERT_TRUE(testing::eventually([&] { return threads.idleThreads() == 1; }));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::promise<void> childRan;
    auto done = childRan.get_future();
    // The child leaves through `_exit`, which skips destructors and the rest of the test run, and
    // reports by exit code alone.
    const bool started = threads.start([&childRan] { childRan.set_value(); });
    ::_exit(started && done.wait_for(10s) == std::future_status::ready ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's job never ran";
}

}  // namespace reused_threads_test
}  // namespace kestrova
