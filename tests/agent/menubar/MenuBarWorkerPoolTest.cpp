#include "agent/menubar/MenuBarWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <system_error>

namespace kestrova {
namespace menu_bar_worker_pool_test {

// Starts real threads, except the `failAt`-th (from 0), which the system refuses; `ended` counts
// the threads that have run to their end.
ThreadStarter refusingAt(std::size_t failAt, std::atomic<int>& ended) {
  auto starts = std::make_shared<std::size_t>(0);
  return [=, &ended](std::function<void()> body) {
    if ((*starts)++ == failAt) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    return std::thread([body = std::move(body), &ended] {
      body();
      ++ended;
    });
  };
}

TEST(MenuBarWorkerPool, AWorkerThatCannotStartFailsThePoolAndEndsTheOthers) {
  std::atomic<int> ended{0};
  EXPECT_THROW(MenuBarWorkerPool(4, refusingAt(2, ended)), ThreadStartError);
  EXPECT_EQ(ended, 2);
}

TEST(MenuBarWorkerPool, RunsWorkOnItsThreadsUntilClosed) {
  std::atomic<int> ended{0};
  MenuBarWorkerPool pool(2, refusingAt(100, ended));
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.close();
  EXPECT_EQ(ended, 2);
}

}  // namespace menu_bar_worker_pool_test
}  // namespace kestrova
