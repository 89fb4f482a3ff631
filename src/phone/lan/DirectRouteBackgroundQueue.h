#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/process/ThreadGroup.h"

namespace kestrova {

// The route executor's background refreshes: a few worker threads owned by the queue (never
// detached threads), so that an operation that starts a refresh returns at once while tests can
// wait for every started refresh to end. A throwing task is dropped. Tasks may hold the queue (the
// executors they copy do): an owner other than shared() drains it before dropping it.
class DirectRouteBackgroundQueue {
 public:
  // Throws ThreadStartError when a worker cannot be started; the ones started are joined first.
  explicit DirectRouteBackgroundQueue(std::size_t workers = 2);
  // Lets the running tasks end, drops the waiting ones, joins the workers.
  ~DirectRouteBackgroundQueue();
  DirectRouteBackgroundQueue(const DirectRouteBackgroundQueue&) = delete;
  DirectRouteBackgroundQueue& operator=(const DirectRouteBackgroundQueue&) = delete;

  // The process's queue, made on first use and never torn down.
  static const std::shared_ptr<DirectRouteBackgroundQueue>& shared();

  void post(std::function<void()> task);
  // Returns once no task is waiting or running, tasks posted meanwhile included.
  void drain();

 private:
  void work();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  ThreadGroup workers_;
};

}  // namespace kestrova
