#include "platform/process/SideBySide.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

void runSideBySide(std::size_t count, const std::function<void(std::size_t index)>& body,
                   const ThreadStarter& starter) {
  std::vector<std::exception_ptr> failures(count);
  const auto run = [&](std::size_t index) {
    try {
      body(index);
    } catch (...) {
      failures[index] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  std::size_t next = 0;
  for (; next + 1 < count; ++next) {
    try {
      threads.push_back(starter([&run, next] { run(next); }));
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  for (; next < count; ++next) run(next);
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace kestrova
