#include "platform/process/SideBySide.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrova {

void runSideBySide(std::size_t count, const std::function<void(std::size_t index)>& body, ReusedThreads& threads) {
  std::vector<std::exception_ptr> failures(count);
  const auto run = [&](std::size_t index) {
    try {
      body(index);
    } catch (...) {
      failures[index] = std::current_exception();
    }
  };
  // The bodies on other threads; each tells it has returned, and the caller waits for all of them
  // before the frame they use goes.
  std::mutex lock;
  std::condition_variable returned;
  std::size_t running = 0;
  std::size_t next = 0;
  for (; next + 1 < count; ++next) {
    {
      std::lock_guard guard(lock);
      ++running;
    }
    const bool started = threads.start([&, next] {
      run(next);
      std::lock_guard guard(lock);
      --running;
      returned.notify_all();
    });
    if (!started) {
      std::lock_guard guard(lock);
      --running;
      break;
    }
  }
  for (; next < count; ++next) run(next);
  std::unique_lock guard(lock);
  returned.wait(guard, [&] { return running == 0; });
  guard.unlock();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace kestrova
