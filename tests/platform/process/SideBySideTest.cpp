/*
 * Indexed bodies run through `runSideBySide`, and what they leave behind shows how they ran: at
 * once, in turn on the caller's thread when no thread can be started, or to the end despite
 * failures. State shared by bodies that may overlap is either locked or split into one element for
 * each index.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process/SideBySide.h"

namespace kestrova {
namespace side_by_side_test {

using namespace std::chrono_literals;

// Bodies that each wait until all of them have begun: they return only when run side by side (run
// one after another, the first would wait for the others until its ceiling, which only a hang
// reaches).
struct Meeting {
  explicit Meeting(std::size_t count) : expected(count) {}

  // Gives true once everyone is here and false after the ceiling. With 20 expected, arrivals 1 to
  // 19 sleep and the 20th makes the condition true for all of them.
  bool arriveAndWait() {
    std::unique_lock guard(lock);
    ++arrived;
    changed.notify_all();
    return changed.wait_for(guard, 30s, [&] { return arrived >= expected; });
  }

  const std::size_t expected;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t arrived = 0;
};

TEST(SideBySide, RunsEveryBodyAtOnceAndReturnsOnceAllHave) {
  constexpr std::size_t count = 20;
  Meeting meeting(count);
  std::vector<int> met(count, 0);
  // A 0 left in `met` means the body never ran, and -1 that it waited in vain. Elements of type
  // int can be written from several threads at once, which bits packed into a `vector<bool>` could
  // not.
  runSideBySide(count, [&](std::size_t at) { met[at] = meeting.arriveAndWait() ? 1 : -1; });
  EXPECT_EQ(met, std::vector<int>(count, 1));
  runSideBySide(0, [](std::size_t) { ADD_FAILURE() << "a body ran for no index"; });
}

TEST(SideBySide, WithoutThreadsEachBodyRunsOnTheCallersThreadInTurn) {
  const ThreadStarter refusing = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ReusedThreads threads(refusing);
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> order;
  runSideBySide(3, [&](std::size_t at) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(at);
  }, threads);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(SideBySide, AFailureReachesTheCallerOnceEveryBodyHasRun) {
  std::mutex lock;
  std::vector<std::size_t> ran;
  try {
    runSideBySide(4, [&](std::size_t at) {
      {
        std::lock_guard guard(lock);
        ran.push_back(at);
      }
      // Two bodies fail, and the failure of the lower index is the one expected, whichever of them
      // threw first.
      if (at == 1 || at == 3) throw std::runtime_error("body " + std::to_string(at));
    });
    ADD_FAILURE() << "no failure reached the caller";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "body 1");
  }
  EXPECT_EQ(ran.size(), 4u);
}

}  // namespace side_by_side_test
}  // namespace kestrova
