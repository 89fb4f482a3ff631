#include "platform/net/ParkedThreads.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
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

// Runs `check` in a forked child (with no threads of the parent) and answers its exit status; the
// child gives up after a while rather than hang the suite.
int exitStatusOfChild(int (*check)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With no thread to be had, the job is handed back to its caller: it never runs later, whatever it
// owns is let go, and nothing is left queued for a thread that never came.
TEST(ParkedThreads, AJobWhoseThreadCannotStartIsTakenBack) {
  ASSERT_TRUE(ParkedThreads::shared().idle());
  const int status = exitStatusOfChild([] {
    // Root may start threads past any limit: the child gives that up first.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      return 10;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
    const rlim_t usual = limit.rlim_cur;
    limit.rlim_cur = 1;  // this process already counts: no thread more
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;

    auto& threads = ParkedThreads::shared();
    auto ran = std::make_shared<std::atomic<int>>(0);
    try {
      threads.run([ran] { ++*ran; });
      return 13;  // accepted without a thread to run it
    } catch (const std::system_error&) {
    }
    if (ran.use_count() != 1) return 14;  // the job was kept somewhere
    if (!threads.idle()) return 15;
    try {
      threads.async([ran] { return ++*ran; });
      return 16;
    } catch (const std::system_error&) {
    }

    // Threads to be had again: the next job runs, and only it.
    limit.rlim_cur = usual;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 17;
    if (threads.async([ran] { return ++*ran; }).get() != 1) return 18;
    return *ran == 1 ? 0 : 19;
  });
  EXPECT_EQ(status, 0) << "10-12: set-up failed; 13/16: a job was accepted; 14/15: a job was kept; "
                          "18/19: a refused job ran later";
}

// A job that throws ends neither its thread's service nor the process.
TEST(ParkedThreads, AJobThatThrowsEndsNothingButItself) {
  ASSERT_TRUE(ParkedThreads::shared().idle());
  const int status = exitStatusOfChild([] {
    auto& threads = ParkedThreads::shared();
    std::promise<void> thrown;
    auto thrownSeen = thrown.get_future();
    threads.run([&thrown] {
      thrown.set_value();
      throw std::runtime_error("a job's own failure");
    });
    thrownSeen.wait();
    for (int round = 0; round < 3; ++round) {
      if (threads.async([] { return 7; }).get() != 7) return 1;
    }
    // Until the thrower's thread is back: had the exception got out, the process would be gone.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!threads.idle() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return threads.idle() ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "a thrown job ended the process (status " << status << ")";
}

}  // namespace
}  // namespace kestrova
