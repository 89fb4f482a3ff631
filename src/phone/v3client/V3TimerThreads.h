#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrova {

// The threads that V3TimeLimit's timers wait on, kept parked between timers so that each exchange
// does not start and end a thread of its own. A job is handed to a parked thread, or to a new one
// when every thread is busy (a job never waits for another to end); a thread parked for
// idleLimit ends. Process-wide and never destroyed; safe from any thread.
class V3TimerThreads {
 public:
  static constexpr std::chrono::seconds idleLimit{10};

  static V3TimerThreads& shared();

  // Runs `job` on one of the threads. The caller waits for it by its own means.
  void run(std::function<void()> job);

  // Threads parked right now.
  std::size_t parkedCount();

 private:
  V3TimerThreads() = default;
  void serve();

  std::mutex lock_;  // guards the two below
  std::condition_variable handedOver_;
  std::deque<std::function<void()>> jobs_;
  std::size_t parked_ = 0;
};

}  // namespace kestrova
