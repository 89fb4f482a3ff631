#include "platform/net/ParkedThreads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(ParkedThreads, AJobNeverWaitsForAnotherAndThreadsParkAfterTheirJobs) {
  auto& threads = ParkedThreads::shared();
  // The first job waits for the second: had the second waited for the first's thread, the first
  // would give up after 10 s.
  std::promise<void> secondRan;
  auto secondSeen = secondRan.get_future();
  std::promise<bool> firstSawSecond;
  std::promise<void> secondDone;
  std::mutex lock;
  std::set<std::thread::id> ranOn;
  const auto note = [&] {
    std::lock_guard guard(lock);
    ranOn.insert(std::this_thread::get_id());
  };
  threads.run([&] {
    note();
    firstSawSecond.set_value(secondSeen.wait_for(10s) == std::future_status::ready);
  });
  // A job under way (or waiting for its thread) is not idle.
  EXPECT_FALSE(threads.idle());
  threads.run([&] {
    note();
    secondRan.set_value();
    secondDone.set_value();
  });
  EXPECT_TRUE(firstSawSecond.get_future().get());
  secondDone.get_future().wait();
  ASSERT_EQ(ranOn.size(), 2u);

  // Their threads stay parked for the next jobs rather than end.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!threads.idle() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(threads.idle());
  EXPECT_GE(threads.parkedCount(), 2u);
}

// A forked child has none of its parent's threads: its jobs still run, on threads of its own.
TEST(ParkedThreads, AForkedChildRunsItsJobsOnThreadsOfItsOwn) {
  auto& threads = ParkedThreads::shared();
  threads.async([] {}).wait();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (threads.parkedCount() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GE(threads.parkedCount(), 1u);

  const pid_t child = ::fork();
  if (child == 0) {
    // Gives up after a while rather than hang the suite.
    ::alarm(10);
    auto answer = ParkedThreads::shared().async([] { return 7; });
    ::_exit(answer.get() == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrova
