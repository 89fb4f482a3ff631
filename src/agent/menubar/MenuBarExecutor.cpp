/*
 * Queues posted work and runs it, in order, only on the thread that calls runPending() or
 * runUntil(). The mutex guards the queue and is released while work or done() runs, so both may
 * post again without deadlock.
 */
#include "agent/menubar/MenuBarExecutor.h"

namespace kestrova {

void ManualMenuBarExecutor::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  posted_.notify_all();
}

// Work posted by the work it runs is run and counted in the same call, so an item that keeps
// reposting itself keeps this from returning.
std::size_t ManualMenuBarExecutor::runPending() {
  std::size_t ran = 0;
  for (;;) {
    Work next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
    ++ran;
  }
}

// The deadline is looked at only while the queue is empty, so queued work can run past it. Once
// done() holds after an item, the rest stays queued.
bool ManualMenuBarExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Work next;
    {
      std::unique_lock lock(mutex_);
      while (queue_.empty()) {
        lock.unlock();
        if (done()) return true;
        lock.lock();
        // Woken by a post, or every few milliseconds to look at `done()` again: it may turn true
        // on a worker thread without any post.
        if (posted_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                               [&] { return !queue_.empty(); })) {
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          lock.unlock();
          return done();
        }
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
    if (done()) return true;
  }
}

}  // namespace kestrova
