#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/index/IndexFolderLocks.h"
#include "support/Eventually.h"

namespace kestrova {
namespace index_folder_locks_test {

using namespace std::chrono_literals;

TEST(IndexFolderLocks, AreReentrantAndCountRepeatsOnce) {
  IndexFolderLocks locks;
  locks.acquire({});
  locks.acquire({"A", "A"});
  EXPECT_EQ(locks.holdCount("A"), 1);
  locks.acquire({"A", "B"});  // held already by this thread: no wait
  EXPECT_EQ(locks.holdCount("A"), 2);

  auto other = std::async(std::launch::async, [&] {
    locks.acquire({"A"});
    locks.release({"A"});
  });
  locks.release({"A", "B"});
  EXPECT_TRUE(testing::eventually([&] { return locks.waitingCount() == 1; }));
  EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);  // one hold of A remains
  locks.release({"A", "A"});
  EXPECT_EQ(other.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(locks.holdCount("A"), 0);
  locks.release({"never-held"});
}

TEST(IndexFolderLocks, TakeAllKeysOfOneCallOrNone) {
  IndexFolderLocks locks;
  locks.acquire({"A"});

  std::atomic<bool> secondHoldsBoth{false};
  std::promise<void> finish;
  auto second = std::async(std::launch::async, [&] {
    locks.acquire({"B", "A"});
    secondHoldsBoth = locks.holdCount("A") == 1 && locks.holdCount("B") == 1;
    finish.get_future().wait();
    locks.release({"B", "A"});
  });
  EXPECT_TRUE(testing::eventually([&] { return locks.waitingCount() == 1; }));  // the second caller waits for A
  EXPECT_FALSE(secondHoldsBoth.load());

  // While the second caller waits for A it holds nothing, so B is free for a third.
  auto third = std::async(std::launch::async, [&] {
    locks.acquire({"B"});
    locks.release({"B"});
  });
  EXPECT_EQ(third.wait_for(60s), std::future_status::ready);

  locks.release({"A"});
  EXPECT_TRUE(testing::eventually([&] { return secondHoldsBoth.load(); }));
  finish.set_value();
  second.get();
}

// A waiter that may not wait on with a holder held elsewhere (by a disk that stopped answering)
// gives up holding none of its keys, once its judge says so and not before.
TEST(IndexFolderLocks, AWaitGivesUpHoldingNothingOnceItsJudgeSaysNo) {
  IndexFolderLocks locks;
  // "A" held by a thread that waits on, as a change held on the disk does.
  std::promise<void> letGo;
  std::promise<void> holding;
  std::thread holder([&] {
    locks.acquire({"A"});
    holding.set_value();
    letGo.get_future().wait();
    locks.release({"A"});
  });
  holding.get_future().wait();

  std::atomic<int> looks{0};
  std::atomic<bool> keepWaiting{true};
  auto waiter = std::async(std::launch::async, [&] {
    return locks.acquireWhile({"A", "B"}, [&] { return ++looks, keepWaiting.load(); }, 10ms);
  });
  EXPECT_TRUE(testing::eventually([&] { return looks.load() >= 3; }));
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  keepWaiting = false;
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(locks.waitingCount(), 0);
  EXPECT_TRUE(locks.acquireWhile({"B"}, [] { return false; }, 10ms)) << "B was left held";
  EXPECT_EQ(locks.holdCount("B"), 1);
  letGo.set_value();
  holder.join();
}

}  // namespace index_folder_locks_test
}  // namespace kestrova
