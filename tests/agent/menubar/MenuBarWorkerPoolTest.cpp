#include "agent/menubar/MenuBarWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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

// Long work (the polling loop, the agent's watch, a pairing code's follow-up, a start waiting for
// its agent) on more threads than the pool keeps: all of it runs at once, and a user's action
// submitted beside it still starts. Threads started for it end once it is over, and the pool
// goes on serving.
TEST(MenuBarWorkerPool, WorkNeverWaitsBehindLongWork) {
  std::atomic<int> ended{0};
  MenuBarWorkerPool pool(2, refusingAt(100, ended));
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  // Lets the long work go however the test ends, before the pool waits for it.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  } release{mutex, changed, released};

  constexpr int longWork = 4;
  for (int index = 0; index < longWork; ++index) {
    pool.submit([&] {
      std::unique_lock lock(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == longWork; })) << waiting;
  }
  std::promise<void> action;
  pool.submit([&] { action.set_value(); });
  EXPECT_EQ(action.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  std::promise<void> later;
  pool.submit([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  pool.close();
  EXPECT_GE(ended, 2 + longWork - 1);  // every thread it started has ended
}

}  // namespace menu_bar_worker_pool_test
}  // namespace kestrova
