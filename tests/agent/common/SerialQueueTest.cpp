#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/common/SerialQueue.h"

namespace kestrova {
namespace serial_queue_test {

using namespace std::chrono_literals;
using WhenDropped = SerialQueue::WhenDropped;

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
    changed.wait_for(guard, 60s, [&] { return ran.size() >= count; });
    return ran;
  }
};

// Holds the queue's thread inside one item until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();

  std::function<void()> item(std::function<void()> after) {
    return [this, gateOpened = opened, after = std::move(after)] {
      entered.set_value();
      gateOpened.wait();
      after();
    };
  }

  // Once the queue's thread is inside item(), drops the queue while the gate is still shut for a
  // moment, so the drop has to wait for the item.
  void dropWhileInside(std::unique_ptr<SerialQueue>& queue) {
    entered.get_future().wait();
    std::thread opener([this] {
      std::this_thread::sleep_for(100ms);
      open.set_value();
    });
    queue.reset();
    opener.join();
  }
};

TEST(SerialQueue, RunsWorkInTheOrderItFallsDueAndLogsWhatEscapes) {
  RunLog log;
  std::mutex failuresLock;
  std::vector<std::string> failures;
  const auto queue = SerialQueue::withThread("com.norrit.tovrel.agent.wake-recovery", WhenDropped::discardPendingWork,
                                             [&](const std::string& line) {
                                               std::lock_guard guard(failuresLock);
                                               failures.push_back(line);
                                             });
  const auto startedAt = std::chrono::steady_clock::now();
  queue->asyncAfter(300ms, log.entry(3));
  queue->async(log.entry(1));
  queue->asyncAfter(100ms, log.entry(2));
  queue->async([] { throw std::runtime_error("a failing item does not end the queue"); });
  queue->async([] { throw 42; });
  queue->async(log.entry(0));
  EXPECT_EQ(log.waitFor(4), (std::vector<int>{1, 0, 2, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, 300ms);
  std::lock_guard guard(failuresLock);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "com.norrit.tovrel.agent.wake-recovery: queued work failed: a failing item does not end the queue",
                          "com.norrit.tovrel.agent.wake-recovery: queued work failed: an exception of unknown type"}));
}

TEST(SerialQueue, DroppingItWaitsForTheRunningItemAndDiscardsTheRest) {
  RunLog log;
  auto queue = SerialQueue::withThread("test-queue", WhenDropped::discardPendingWork);
  Gate gate;
  queue->async(gate.item(log.entry(1)));
  queue->async(log.entry(2));
  queue->asyncAfter(1h, log.entry(3));
  gate.dropWhileInside(queue);  // returns only once the running item has finished
  std::lock_guard guard(log.lock);
  ASSERT_FALSE(log.ran.empty());
  EXPECT_EQ(log.ran.front(), 1);
  // The item queued behind it is normally dropped too, unless the queue reached it before the
  // drop began; the delayed one never runs.
  EXPECT_EQ(std::count(log.ran.begin(), log.ran.end(), 3), 0);
}

TEST(SerialQueue, DroppingALetRunQueueRunsWhatIsDueButNotWhatWaits) {
  RunLog log;
  auto queue = SerialQueue::withThread("test-queue", WhenDropped::runDueWork);
  Gate gate;
  queue->async(gate.item(log.entry(1)));
  queue->async([&queue = *queue, &log] { queue.async(log.entry(3)); });  // queued during the drop
  queue->async(log.entry(2));
  queue->asyncAfter(1h, log.entry(4));
  gate.dropWhileInside(queue);
  std::lock_guard guard(log.lock);
  EXPECT_EQ(log.ran, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, SyncWaitsForTheWorkAndHandsOnItsFailure) {
  const auto queue = SerialQueue::withThread("test-queue", WhenDropped::runDueWork);
  EXPECT_FALSE(queue->isCurrent());
  bool ranOnQueue = false;
  bool nestedRanInline = false;
  queue->sync([&] {
    ranOnQueue = queue->isCurrent();
    // On its own thread sync runs the work at once instead of waiting on itself.
    queue->sync([&] { nestedRanInline = true; });
  });
  EXPECT_TRUE(ranOnQueue);
  EXPECT_TRUE(nestedRanInline);
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("passed on"); }), std::runtime_error);
  bool stillRuns = false;
  queue->sync([&] { stillRuns = true; });
  EXPECT_TRUE(stillRuns);
}

TEST(SerialQueue, DroppingTheLastOwnerFromItsOwnWorkDoesNotBlock) {
  for (const WhenDropped whenDropped : {WhenDropped::runDueWork, WhenDropped::discardPendingWork}) {
    // Shared with the queue's thread, which goes on after the drop on its own.
    const auto log = std::make_shared<RunLog>();
    const auto dropped = std::make_shared<std::promise<void>>();
    // The drop waits until the second item is queued: before, the queue could be gone by then.
    const auto bothQueued = std::make_shared<std::promise<void>>();
    auto holder = std::make_shared<std::unique_ptr<SerialQueue>>(SerialQueue::withThread("test-queue", whenDropped));
    (*holder)->async([holder, dropped, queued = bothQueued->get_future().share()] {
      queued.wait();
      holder->reset();
      dropped->set_value();
    });
    (*holder)->async([log] { log->entry(1)(); });
    bothQueued->set_value();
    EXPECT_EQ(dropped->get_future().wait_for(60s), std::future_status::ready);
    if (whenDropped == WhenDropped::runDueWork) {
      EXPECT_EQ(log->waitFor(1), std::vector<int>{1});
    }
  }
}

}  // namespace serial_queue_test
}  // namespace kestrova
