#include "platform/net/ParkedThreads.h"

#include <thread>

#include "platform/net/ProcessWide.h"

namespace kestrova {

ParkedThreads& ParkedThreads::shared() {
  // Never destroyed: parked threads may outlive every caller, up to the end of the process.
  return ProcessWide<ParkedThreads>::get([]() -> ParkedThreads* { return new ParkedThreads(); });
}

void ParkedThreads::run(std::function<void()> job) {
  bool startOne = false;
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    // Every job waiting has a parked thread of its own, or it gets a new one.
    startOne = jobs_.size() > parked_;
    if (startOne) ++threads_;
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

bool ParkedThreads::idle() {
  std::lock_guard guard(lock_);
  return jobs_.empty() && parked_ == threads_;
}

void ParkedThreads::serve() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (jobs_.empty()) {
      ++parked_;
      const bool handed = handedOver_.wait_for(guard, idleLimit, [&] { return !jobs_.empty(); });
      --parked_;
      if (!handed) {
        --threads_;
        return;
      }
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
