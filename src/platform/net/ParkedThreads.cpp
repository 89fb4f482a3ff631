#include "platform/net/ParkedThreads.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace kestrova {

namespace {

// Never destroyed: parked threads may outlive every caller, up to the end of the process.
std::atomic<ParkedThreads*> processThreads{nullptr};

}  // namespace

ParkedThreads& ParkedThreads::shared() {
  static const bool made = [] {
    processThreads = new ParkedThreads();
    // A forked child has none of its parent's threads, and the parent's table may even be locked:
    // the child starts a table of its own (the parent's is left behind, untouched).
    ::pthread_atfork(nullptr, nullptr, [] { processThreads = new ParkedThreads(); });
    return true;
  }();
  (void)made;
  return *processThreads.load();
}

void ParkedThreads::run(std::function<void()> job) {
  bool startOne = false;
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    // Every job waiting has a parked thread of its own, or it gets a new one.
    startOne = jobs_.size() > parked_;
  }
  if (startOne) {
    std::thread([this] { serve(); }).detach();
  } else {
    handedOver_.notify_one();
  }
}

std::size_t ParkedThreads::parkedCount() {
  std::lock_guard guard(lock_);
  return parked_;
}

void ParkedThreads::serve() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (jobs_.empty()) {
      ++parked_;
      const bool handed = handedOver_.wait_for(guard, idleLimit, [&] { return !jobs_.empty(); });
      --parked_;
      if (!handed) return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    job();
    job = nullptr;
    guard.lock();
  }
}

}  // namespace kestrova
