/*
 * Runs queued work one item at a time on a dedicated thread. Callers add items to a map sorted by
 * due time under a shared lock and signal the condition variable; the thread takes the earliest
 * due item, releases the lock and runs it. The thread and the queue object share ownership of this
 * state, so the thread can go on after the queue object is gone. Destruction sets the closing
 * flag, wakes the thread and, unless called on that thread, waits for it to end.
 */
#include "agent/common/SerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/common/AgentLogLimiter.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Everything the queue's thread uses, shared with it, so a thread left to finish on its own never
// outlives what it reads.
struct QueueState {
  QueueState(std::string queueLabel, SerialQueue::WhenDropped dropped, SerialQueue::FailureLog log)
      : label(std::move(queueLabel)), whenDropped(dropped), failureLog(std::move(log)) {}

  void run() {
    // pthread_setname_np fails on a name longer than 15 bytes instead of cutting it.
    const std::string shortLabel = label.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shortLabel.c_str());
    std::unique_lock guard(lock);
    for (;;) {
      const bool due = !pending.empty() && pending.begin()->first.first <= std::chrono::steady_clock::now();
      // Checked before each item: runDueWork keeps going while something is due, and work due
      // later is discarded with either setting.
      if (closing && (!due || whenDropped == SerialQueue::WhenDropped::discardPendingWork)) return;
      if (pending.empty()) {
        changed.wait(guard);
        continue;
      }
      const auto next = pending.begin();
      if (!due) {
        // Ends at the deadline or on a signal; the loop then looks again, so newly queued work
        // with an earlier deadline goes first.
        changed.wait_until(guard, next->first.first);
        continue;
      }
      SerialQueue::Work work = std::move(next->second);
      pending.erase(next);
      guard.unlock();
      // The lock is free while the work runs, so the work itself can queue more items.
      runOne(work);
      guard.lock();
    }
  }

  void runOne(const SerialQueue::Work& work) const {
    try {
      work();
    } catch (const std::exception& failure) {
      reportFailure(failure.what());
    } catch (...) {
      reportFailure("an exception of unknown type");
    }
  }

  void reportFailure(const std::string& reason) const {
    const std::string line = label + ": queued work failed: " + reason;
    if (failureLog) {
      failureLog(line);
    } else {
      AgentLogLimiter::shared().log(line, "serial-queue", SystemClock::shared().now());
    }
  }

  const std::string label;
  const SerialQueue::WhenDropped whenDropped;
  const SerialQueue::FailureLog failureLog;
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;
  // Ordered by when the work falls due, then by the order it was queued in.
  std::map<std::pair<Deadline, std::uint64_t>, SerialQueue::Work> pending;
  // Keeps the keys distinct: emplace would ignore a second item with the same deadline and number.
  std::uint64_t nextOrder = 0;
  bool closing = false;
};

class ThreadSerialQueue final : public SerialQueue {
 public:
  ThreadSerialQueue(std::string label, WhenDropped whenDropped, FailureLog failureLog)
      : state_(std::make_shared<QueueState>(std::move(label), whenDropped, std::move(failureLog))),
        thread_([state = state_] { state->run(); }) {}

  ~ThreadSerialQueue() override {
    {
      std::lock_guard guard(state_->lock);
      state_->closing = true;
    }
    state_->changed.notify_all();
    if (isCurrent()) {
      // A thread cannot join itself; its own copy of the state pointer keeps the state alive.
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void async(Work work) override { asyncAfter(std::chrono::microseconds(0), std::move(work)); }

  void asyncAfter(std::chrono::microseconds delay, Work work) override {
    const Deadline due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::microseconds(0));
    {
      std::lock_guard guard(state_->lock);
      state_->pending.emplace(std::pair{due, state_->nextOrder++}, std::move(work));
    }
    state_->changed.notify_all();
  }

  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::shared_ptr<QueueState> state_;
  std::thread thread_;  // last: starts once everything it reads exists
};

}  // namespace

void SerialQueue::sync(const Work& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // The captures by reference stay valid because this call blocks until the item has finished. Its
  // exception is stored in the promise, so it reaches the caller and not the failure log.
  async([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

std::unique_ptr<SerialQueue> SerialQueue::withThread(std::string label, WhenDropped whenDropped,
                                                     FailureLog failureLog) {
  return std::make_unique<ThreadSerialQueue>(std::move(label), whenDropped, std::move(failureLog));
}

}  // namespace kestrova
