/*
 * Starters that refuse at a chosen point drive `ThreadGroup::startAll` and `runApart` through
 * their failure paths. When a start fails, the group calls the stop function, joins the threads
 * already running and only then lets the error out; the counters `ended` and `stopCalls` prove
 * each of these steps. `Waiters` supplies bodies that would block for good if the stop did not
 * come before the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/process/ThreadGroup.h"

namespace kestrova {
namespace thread_group_test {

// Threads that start until the `failAt`-th start (from 0), which throws `refusal`; `ended` counts
// the bodies of started threads that have returned.
template <class Refusal>
ThreadStarter refusingAt(std::size_t failAt, Refusal refusal, std::atomic<int>& ended) {
  // The count sits behind a shared pointer because a `ThreadStarter` may be copied, and the copies
  // must go on with the same count. `ended` is captured by reference, so it has to outlive every
  // thread started here.
  auto starts = std::make_shared<std::size_t>(0);
  return [=, &ended](std::function<void()> body) {
    if ((*starts)++ == failAt) throw refusal;
    return std::thread([body = std::move(body), &ended] {
      body();
      ++ended;
    });
  };
}

// Bodies that run until told to stop, as a pool's threads wait for work.
struct Waiters {
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  std::atomic<int> stopCalls{0};

  void wait() {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return stopping; });
  }
  void stop() {
    ++stopCalls;
    {
      // Set under the lock, so that a waiter which has just found `stopping` false cannot miss the
      // notification before it sleeps.
      std::lock_guard guard(lock);
      stopping = true;
    }
    changed.notify_all();
  }
};

TEST(ThreadGroup, AThreadThatCannotStartStopsAndJoinsTheOnesStarted) {
  const std::system_error noThreads(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  // With 0 no thread runs at all, yet the stop function is still called once; with 3, three
  // threads are stopped and joined before the fourth start's error arrives.
  for (const std::size_t failAt : {0u, 1u, 3u}) {
    SCOPED_TRACE(failAt);
    std::atomic<int> ended{0};
    Waiters waiters;
    // Declared after `ended` and `waiters`, so the group is destroyed before the state its threads
    // use.
    ThreadGroup group(refusingAt(failAt, noThreads, ended));
    try {
      group.startAll(4, [&](std::size_t) { waiters.wait(); }, [&] { waiters.stop(); });
      FAIL() << "every thread started";
    } catch (const ThreadStartError& refused) {
      EXPECT_EQ(refused.code(), std::errc::resource_unavailable_try_again);
      EXPECT_TRUE(std::string(refused.what()).starts_with("could not start a thread: ")) << refused.what();
    }
    EXPECT_EQ(waiters.stopCalls, 1);
    EXPECT_EQ(ended, static_cast<int>(failAt));  // every started thread ran to its end
    EXPECT_EQ(group.size(), 0u);
  }
}

TEST(ThreadGroup, OtherStarterFailuresPassUnchangedAfterTheSameStopAndJoin) {
  std::atomic<int> ended{0};
  Waiters waiters;
  // Only a failure to get a thread becomes a `ThreadStartError`; a `logic_error` keeps its own
  // type. Starts 0 and 1 succeed, hence two ended bodies.
  ThreadGroup group(refusingAt(2, std::logic_error("not here"), ended));
  EXPECT_THROW(group.startAll(3, [&](std::size_t) { waiters.wait(); }, [&] { waiters.stop(); }), std::logic_error);
  EXPECT_EQ(waiters.stopCalls, 1);
  EXPECT_EQ(ended, 2);
}

TEST(ThreadGroup, EachThreadGetsItsIndexAndTheGroupJoinsThemWhenItGoes) {
  std::atomic<int> ended{0};
  std::atomic<std::size_t> indexSum{0};
  {
    // Four starts never reach number 100, so this starter refuses nothing and only counts.
    ThreadGroup group(refusingAt(100, std::logic_error("never"), ended));
    group.startAll(4, [&](std::size_t index) { indexSum += index; }, [] { FAIL() << "nothing to stop"; });
    EXPECT_EQ(group.size(), 4u);
  }
  // Read after the group's scope has closed: its destructor has joined the threads, so the count
  // is final.
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(indexSum, 0u + 1u + 2u + 3u);
}

TEST(RunApart, RunsTheWorkOnAThreadOfItsOwnOrOnTheCallersWhereNoneCanStart) {
  struct Case {
    const char* what;
    ThreadStarter starter;
    bool onAnotherThread;
  };
  std::atomic<int> ended{0};
  const Case cases[] = {
      {"a thread starts", systemThreadStarter(), true},
      {"out of threads", refusingAt(0, std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)), ended), false},
      {"out of memory for a thread", refusingAt(0, std::bad_alloc(), ended), false},
  };
  for (const Case& c : cases) {
    std::thread::id ranOn;
    // `ranOn` is read without a lock, which holds only because `runApart` returns after the work
    // has finished.
    runApart([&] { ranOn = std::this_thread::get_id(); }, c.starter);
    EXPECT_EQ(ranOn != std::this_thread::get_id(), c.onAnotherThread) << c.what;
    EXPECT_THROW(runApart([] { throw std::runtime_error("the work failed"); }, c.starter), std::runtime_error) << c.what;
  }
}

}  // namespace thread_group_test
}  // namespace kestrova
