#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/ServedDiskCalls.h"
#include "support/Eventually.h"

namespace kestrova {
namespace served_disk_calls_test {

using namespace std::chrono_literals;

// A call that stands for a disk that does not answer until the test lets it.
struct HeldCall {
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::atomic<bool> ended{false};
};

TEST(ServedDiskCalls, AHeldCallIsLeftToItselfAndItsRootAloneStopsAnsweringUntilItEnds) {
  ServedDiskCalls calls;
  auto held = std::make_shared<HeldCall>();
  const bool endedInTime = calls.runWithin("/served/A", 50ms, [held] {
    held->released.wait();
    held->ended = true;
  });
  EXPECT_FALSE(endedInTime);
  EXPECT_FALSE(held->ended);

  // Within its patience a call under way is no sign of a disk that hangs.
  EXPECT_TRUE(calls.answering("/served/A", 60s));
  EXPECT_TRUE(testing::eventually([&] { return !calls.answering("/served/A", 100ms); }));
  EXPECT_TRUE(calls.answering("/served/B", 100ms));
  EXPECT_EQ(calls.notAnswering(100ms), std::vector<std::string>{"/served/A"});

  // Another root's calls go on meanwhile.
  bool other = false;
  EXPECT_TRUE(calls.runWithin("/served/B", 60s, [&other] { other = true; }));
  EXPECT_TRUE(other);

  held->letGo.set_value();
  EXPECT_TRUE(testing::eventually([&] { return held->ended.load() && calls.answering("/served/A", 0ms); }));
  EXPECT_TRUE(calls.notAnswering(0ms).empty());
}

TEST(ServedDiskCalls, ACallThatEndsInTimeHandsBackWhatItThrew) {
  ServedDiskCalls calls;
  EXPECT_THROW(calls.runWithin("/served/A", 60s, [] { throw std::runtime_error("unreadable"); }), std::runtime_error);
  EXPECT_TRUE(calls.answering("/served/A", 0ms));
}

TEST(ServedDiskCalls, DetachedWorkReturnsAtOnceAndCountsUnderItsRootWhileItRuns) {
  ServedDiskCalls calls;
  auto held = std::make_shared<HeldCall>();
  calls.runDetached("/served/A", [held] {
    held->released.wait();
    held->ended = true;
    throw std::runtime_error("dropped: the work tells its own outcome");
  });
  EXPECT_TRUE(testing::eventually([&] { return !calls.answering("/served/A", 0ms); }));
  held->letGo.set_value();
  EXPECT_TRUE(testing::eventually([&] { return held->ended.load() && calls.answering("/served/A", 0ms); }));
}

TEST(ServedDiskCalls, WithoutAThreadTheWorkRunsOnTheCallersThread) {
  ServedDiskCalls calls([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_TRUE(calls.runWithin("/served/A", 0ms, [&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, caller);
  std::thread::id detachedOn;
  calls.runDetached("/served/A", [&] { detachedOn = std::this_thread::get_id(); });
  EXPECT_EQ(detachedOn, caller);
}

// A big folder or a slow disk moves on at every step, however long the whole call takes.
TEST(ServedDiskCalls, ACallIsJudgedByItsProgressNotByItsLength) {
  ServedDiskCalls calls;
  auto stepsLeft = std::make_shared<std::atomic<int>>(20);
  auto stillAnswering = std::make_shared<std::atomic<bool>>(true);
  const bool ended = calls.runWithin("/served/A", 500ms, [&calls, stepsLeft, stillAnswering] {
    for (; *stepsLeft > 0; --*stepsLeft) {
      std::this_thread::sleep_for(50ms);  // each step well within the patience, the whole far beyond it
      ServedDiskCalls::progressed();
      if (!calls.answering("/served/A", 500ms)) *stillAnswering = false;
    }
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(*stepsLeft, 0);
  EXPECT_TRUE(*stillAnswering);

  // A call that moved on and then stood still is given up once it stood still for the patience.
  auto held = std::make_shared<HeldCall>();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(calls.runWithin("/served/A", 100ms, [held] {
    for (int step = 0; step < 5; ++step) {
      std::this_thread::sleep_for(40ms);
      ServedDiskCalls::progressed();
    }
    held->released.wait();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(testing::eventually([&] { return !calls.answering("/served/A", 100ms); }));
  held->letGo.set_value();
  EXPECT_TRUE(testing::eventually([&] { return calls.answering("/served/A", 0ms); }));
}

TEST(ServedDiskCalls, ProgressRenewsTheThreadsInnermostMarkOnly) {
  ServedDiskCalls calls;
  ServedDiskCalls::progressed();  // no mark: nothing to renew
  const ServedDiskCalls::Mark outer(calls, "/served/A");
  std::this_thread::sleep_for(30ms);
  {
    const ServedDiskCalls::Mark inner(calls, "/served/B");
    ServedDiskCalls::progressed();
    EXPECT_FALSE(calls.answering("/served/A", 20ms));
    EXPECT_TRUE(calls.answering("/served/B", 20ms));
  }
  ServedDiskCalls::progressed();  // the outer mark is the innermost again
  EXPECT_TRUE(calls.answering("/served/A", 20ms));
  EXPECT_EQ(calls.callsUnderWay("/served/A"), 1u);
  EXPECT_EQ(calls.callsUnderWay("/served/B"), 0u);
}

// Requests' calls on one root are bounded, and a request past the bound waits while the calls
// holding the places move; it is refused only once one of them stands still. Another root, and a
// root with no call under way even when all roots together are at their bound, get a place at once.
TEST(ServedDiskCalls, ARequestsCallWaitsForAPlaceWhileTheHoldersMoveAndIsRefusedOnceOneStandsStill) {
  ServedDiskCalls calls;
  constexpr auto patience = 200ms;
  const auto place = [&](const std::string& root, const std::atomic<bool>* givenUp = nullptr) {
    return calls.beginRequestCall(root, givenUp, 2, 3, patience);
  };
  auto first = place("/served/A");
  auto second = place("/served/A");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(calls.requestCallsUnderWay("/served/A"), 2u);
  auto otherRoot = place("/served/B");  // all roots together now hold their bound of three
  ASSERT_TRUE(otherRoot);
  EXPECT_TRUE(place("/served/C")) << "a root with no call under way was shut out by the others";

  // The holders move (their marks renewed) for several patiences: the waiter waits, not refused.
  std::atomic<bool> holdersMove{true};
  std::thread holder([&] {
    ServedDiskCalls::Mark mark(calls, "/served/A");
    while (holdersMove) {
      mark.progressed();
      std::this_thread::sleep_for(10ms);
    }
  });
  auto waiter = std::async(std::launch::async, [&] { return place("/served/A").has_value(); });
  EXPECT_EQ(waiter.wait_for(4 * patience), std::future_status::timeout) << "refused while the holders moved";
  first.reset();
  EXPECT_TRUE(waiter.get());
  holdersMove = false;
  holder.join();

  // A holder that stands still: once past the patience the root is not answering, and a waiter
  // is refused.
  auto third = place("/served/A");
  ASSERT_TRUE(third);
  auto still = std::make_shared<HeldCall>();
  calls.runDetached("/served/A", [still] { still->released.wait(); });
  auto refused = std::async(std::launch::async, [&] { return place("/served/A").has_value(); });
  EXPECT_FALSE(refused.get());
  std::atomic<bool> givenUp{true};
  EXPECT_FALSE(place("/served/B", &givenUp)) << "a request given up took a place";
  still->letGo.set_value();
  second.reset();
  third.reset();
  EXPECT_TRUE(testing::eventually([&] { return place("/served/A").has_value(); }));
  EXPECT_EQ(calls.requestCallsUnderWay("/served/A"), 0u);
}

}  // namespace served_disk_calls_test
}  // namespace kestrova
