/*
 * Callers put work into a map ordered by due time, and one thread sleeps until the earliest item
 * is due, then runs it with the lock released. Each insertion, and the stop, wakes that thread to
 * look again, since the earliest item may have changed.
 */
#include "agent/runtime/AgentSerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrova {
namespace {

class ThreadSerialQueue final : public AgentSerialQueue {
 public:
  explicit ThreadSerialQueue(std::string label) : label_(std::move(label)), thread_([this] { runLoop(); }) {}

  ~ThreadSerialQueue() override {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    // Must not be reached from the queue's own work, as a thread cannot join itself.
    thread_.join();
  }

  void async(Work work) override { asyncAfter(std::chrono::microseconds(0), std::move(work)); }

  void asyncAfter(std::chrono::microseconds delay, Work work) override {
    const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::microseconds(0));
    {
      std::lock_guard guard(lock_);
      // The counter breaks ties: two items due at the same instant get keys such as (t, 4) and (t,
      // 5), so both are kept and run in that order.
      pending_.emplace(Key{due, nextOrder_++}, std::move(work));
    }
    changed_.notify_all();
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  void runLoop() {
    const std::string shortLabel = label_.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shortLabel.c_str());
    std::unique_lock guard(lock_);
    while (!stopping_) {
      if (pending_.empty()) {
        changed_.wait(guard);
        continue;
      }
      const auto next = pending_.begin();
      if (next->first.first > std::chrono::steady_clock::now()) {
        // An earlier item or a stop can end this wait, so the loop starts over instead of running
        // what was first before.
        changed_.wait_until(guard, next->first.first);
        continue;
      }
      // Taken out before unlocking, so the work may itself queue more without deadlock.
      Work work = std::move(next->second);
      pending_.erase(next);
      guard.unlock();
      try {
        work();
      } catch (...) {
        // Queued work reports its own failures; one that escapes must not end the queue.
      }
      guard.lock();
    }
  }

  const std::string label_;
  std::mutex lock_;  // guards the fields below
  std::condition_variable changed_;
  std::map<Key, Work> pending_;
  std::uint64_t nextOrder_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything it reads exists
};

}  // namespace

std::unique_ptr<AgentSerialQueue> AgentSerialQueue::withThread(std::string label) {
  return std::make_unique<ThreadSerialQueue>(std::move(label));
}

}  // namespace kestrova
