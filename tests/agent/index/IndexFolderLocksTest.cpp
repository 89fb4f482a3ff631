#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/index/IndexFolderLocks.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

constexpr auto settle = 100ms;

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
  EXPECT_EQ(other.wait_for(settle), std::future_status::timeout);  // one hold of A remains
  locks.release({"A", "A"});
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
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
  std::this_thread::sleep_for(settle);
  EXPECT_FALSE(secondHoldsBoth.load());

  // While the second caller waits for A it holds nothing, so B is free for a third.
  auto third = std::async(std::launch::async, [&] {
    locks.acquire({"B"});
    locks.release({"B"});
  });
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);

  locks.release({"A"});
  for (int waited = 0; !secondHoldsBoth.load() && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(secondHoldsBoth.load());
  finish.set_value();
  second.get();
}

}  // namespace
}  // namespace kestrova
