#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/runtime/AgentSerialQueue.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// What the queue's thread ran, in order, with a way to wait for a count.
struct RunLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> ran;

  std::function<void()> entry(int value) {
    return [this, value] {
      std::lock_guard guard(lock);
      ran.push_back(value);
      changed.notify_all();
    };
  }
  std::vector<int> waitFor(std::size_t count) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, 10s, [&] { return ran.size() >= count; });
    return ran;
  }
};

TEST(AgentSerialQueue, RunsWorkInTheOrderItFallsDue) {
  RunLog log;
  const auto queue = AgentSerialQueue::withThread("com.norrit.tovrel.agent.wake-recovery");
  const auto startedAt = std::chrono::steady_clock::now();
  queue->asyncAfter(300ms, log.entry(3));
  queue->async(log.entry(1));
  queue->asyncAfter(100ms, log.entry(2));
  queue->async([] { throw std::runtime_error("a failing item does not end the queue"); });
  queue->async(log.entry(0));
  EXPECT_EQ(log.waitFor(4), (std::vector<int>{1, 0, 2, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, 300ms);
}

TEST(AgentSerialQueue, DroppingItWaitsForTheRunningItemAndDiscardsTheRest) {
  RunLog log;
  auto queue = AgentSerialQueue::withThread("test-queue");
  std::promise<void> started;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  queue->async([&, opened] {
    started.set_value();
    opened.wait();
    log.entry(1)();
  });
  queue->async(log.entry(2));
  queue->asyncAfter(1h, log.entry(3));
  started.get_future().wait();
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    open.set_value();
  });
  queue.reset();  // returns only once the running item has finished
  opener.join();
  std::lock_guard guard(log.lock);
  ASSERT_FALSE(log.ran.empty());
  EXPECT_EQ(log.ran.front(), 1);
  // The item queued behind it is normally dropped too, unless the queue reached it before the
  // drop began; the delayed one never runs.
  EXPECT_EQ(std::count(log.ran.begin(), log.ran.end(), 3), 0);
}

}  // namespace
}  // namespace kestrova
