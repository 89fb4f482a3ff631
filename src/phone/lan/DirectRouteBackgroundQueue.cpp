#include "phone/lan/DirectRouteBackgroundQueue.h"

namespace kestrova {

DirectRouteBackgroundQueue::DirectRouteBackgroundQueue(std::size_t workers) {
  workers_.startAll(workers, [this](std::size_t) { work(); }, [this] {
    std::lock_guard guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  });
}

DirectRouteBackgroundQueue::~DirectRouteBackgroundQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  workers_.joinAll();
}

const std::shared_ptr<DirectRouteBackgroundQueue>& DirectRouteBackgroundQueue::shared() {
  // Never destroyed: a refresh may still be running while the process exits.
  static const auto* queue = new std::shared_ptr<DirectRouteBackgroundQueue>(std::make_shared<DirectRouteBackgroundQueue>());
  return *queue;
}

void DirectRouteBackgroundQueue::post(std::function<void()> task) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    waiting_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void DirectRouteBackgroundQueue::drain() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return waiting_.empty() && running_ == 0; });
}

void DirectRouteBackgroundQueue::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    auto task = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    guard.unlock();
    try {
      task();
    } catch (...) {
      // A refresh reports through its outcome; nothing is left to tell here.
    }
    // Released before the task counts as done: a task may hold the last reference to its queue
    // once a drain() has returned.
    task = nullptr;
    guard.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace kestrova
