#include "platform/net/WorkerPool.h"

#include <algorithm>
#include <system_error>

#include <pthread.h>

namespace kestrova {

WorkerPool::WorkerPool(std::size_t maxThreads, std::string threadName)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), threadName_(std::move(threadName)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard guard(lock_);
  queue_.push_back(std::move(job));
  // A thread already waiting takes the job; start another only when every thread is busy.
  if (idle_ >= queue_.size() || threads_.size() >= maxThreads_) {
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    if (threads_.empty()) {
      queue_.pop_back();
      throw;
    }
    wake_.notify_one();  // the existing threads get to it later
  }
}

void WorkerPool::startThreads(std::size_t count) {
  std::lock_guard guard(lock_);
  while (threads_.size() < std::min(count, maxThreads_)) threads_.emplace_back([this] { run(); });
}

void WorkerPool::run() {
  pthread_setname_np(pthread_self(), threadName_.substr(0, 15).c_str());
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left to do
    auto job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    job();
    guard.lock();
  }
}

}  // namespace kestrova
