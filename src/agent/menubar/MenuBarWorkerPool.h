#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/process/ThreadGroup.h"

namespace kestrova {

// A few threads for the tray's blocking steps (agent requests, pauses, the installation), so the
// main thread never waits on them. Work starts in the order it was submitted as threads come free;
// long work (the polling loops) holds its thread for as long as it runs.
class MenuBarWorkerPool {
 public:
  // Starts `threadCount` threads through `starter`. When one cannot be started, the ones already
  // running are stopped and joined and ThreadStartError is thrown.
  explicit MenuBarWorkerPool(std::size_t threadCount, ThreadStarter starter = systemThreadStarter());
  ~MenuBarWorkerPool() { close(); }

  MenuBarWorkerPool(const MenuBarWorkerPool&) = delete;
  MenuBarWorkerPool& operator=(const MenuBarWorkerPool&) = delete;

  // `work` must not throw. Dropped once the pool is closed.
  void submit(std::function<void()> work);

  // Drops work that has not started and waits for the work that runs (its owner stops that
  // first). Not from one of the pool's own threads. Later calls do nothing.
  void close();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  ThreadGroup threads_;  // last: joined before the queue and the lock go
};

}  // namespace kestrova
