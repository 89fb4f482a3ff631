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

}  // namespace served_disk_calls_test
}  // namespace kestrova
