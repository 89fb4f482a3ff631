#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/ThreadGroup.h"

namespace kestrova {

// Threads for the tray's blocking steps (agent requests, pauses, the installation), so the main
// thread never waits on them. Some work waits for long: the polling loop and the agent's watch for
// as long as the tray runs, a pairing code's follow-up while it shows, a start for its agent's
// answer. No work ever waits behind another: `threadCount` threads are kept ready, and work
// submitted while none of them is free gets a thread of its own, which ends once no work waits.
// Work starts in the order it was submitted.
class MenuBarWorkerPool {
 public:
  // Starts `threadCount` threads through `starter`. When one cannot be started, the ones already
  // running are stopped and joined and ThreadStartError is thrown.
  explicit MenuBarWorkerPool(std::size_t threadCount, ThreadStarter starter = systemThreadStarter());
  ~MenuBarWorkerPool() { close(); }

  MenuBarWorkerPool(const MenuBarWorkerPool&) = delete;
  MenuBarWorkerPool& operator=(const MenuBarWorkerPool&) = delete;

  // `work` must not throw. Dropped once the pool is closed. When no thread is free and another
  // cannot be started, the work waits for the next free thread.
  void submit(std::function<void()> work);

  // Drops work that has not started and waits for the work that runs (its owner stops that
  // first). Not from one of the pool's own threads. Later calls do nothing.
  void close();

 private:
  void run();
  void runExtra();
  // Joins the extra threads that have ended; they hand their ids over as they end.
  std::vector<std::thread> takeEndedExtrasLocked();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_;  // kept threads not running work, whether or not they wait yet
  bool closing_ = false;
  ThreadStarter starter_;
  std::vector<std::thread> extras_;         // started for work no kept thread was free for
  std::vector<std::thread::id> endedExtras_;
  ThreadGroup threads_;  // last: joined before the queue and the lock go
};

}  // namespace kestrova
