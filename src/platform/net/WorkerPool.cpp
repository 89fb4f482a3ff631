#include "platform/net/WorkerPool.h"

#include <algorithm>
#include <system_error>

#include <pthread.h>

namespace kestrova {

WorkerPool::WorkerPool(std::size_t maxThreads, std::string threadName, std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), threadName_(std::move(threadName)), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::joinEnded() {
  // An ended thread has left run() but for its return: the join is immediate.
  for (const auto id : ended_) {
    const auto found = std::find_if(threads_.begin(), threads_.end(),
                                    [id](const std::thread& thread) { return thread.get_id() == id; });
    if (found == threads_.end()) continue;
    found->join();
    threads_.erase(found);
  }
  ended_.clear();
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard guard(lock_);
  joinEnded();
  queue_.push_back(std::move(job));
  // A thread without a job takes this one, whether it waits already or is still starting (it looks
  // at the queue before it first waits); start another only when every thread is busy.
  if (idle_ >= queue_.size() || threads_.size() >= maxThreads_) {
    wake_.notify_one();
    return;
  }
  try {
    startThread();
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
  joinEnded();
  kept_ = std::max(kept_, std::min(count, maxThreads_));
  while (threads_.size() < kept_) startThread();
}

void WorkerPool::startThread() {
  threads_.emplace_back([this] { run(); });
  ++idle_;  // only once it exists: a thread that could not start takes no job
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard guard(lock_);
  return threads_.size() - ended_.size();
}

bool WorkerPool::waitUntilIdle(std::chrono::milliseconds patience) {
  std::unique_lock guard(lock_);
  return jobEnded_.wait_for(guard, patience, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::run() {
  pthread_setname_np(pthread_self(), threadName_.substr(0, 15).c_str());
  std::unique_lock guard(lock_);
  const auto hasWork = [this] { return stopping_ || !queue_.empty(); };
  // Counted idle from its start (startThread()) until it takes a job, and again after each job.
  for (;;) {
    // Only a thread beyond those kept needs its idle time counted; the kept ones sleep until a job
    // or the stop comes, so an idle pool wakes no thread at all.
    bool woken = true;
    if (threads_.size() - ended_.size() > kept_) {
      woken = wake_.wait_for(guard, idleTimeout_, hasWork);
    } else {
      wake_.wait(guard, hasWork);
    }
    if (!woken) {
      // Idle for its whole time: a thread beyond those kept ends; the kept ones wait again.
      if (threads_.size() - ended_.size() > kept_) {
        --idle_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left to do
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    guard.unlock();
    job();
    guard.lock();
    --running_;
    ++idle_;
    jobEnded_.notify_all();
  }
}

}  // namespace kestrova
