#include "platform/net/ParkedThreads.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/net/ProcessWide.h"

namespace kestrova {

ParkedThreads& ParkedThreads::shared() {
  // Never destroyed: parked threads may outlive every caller, up to the end of the process.
  return ProcessWide<ParkedThreads>::get([]() -> ParkedThreads* { return new ParkedThreads(); });
}

void ParkedThreads::run(std::function<void()> job) {
  bool startOne = false;
  std::uint64_t number = 0;
  {
    std::lock_guard guard(lock_);
    number = nextNumber_++;
    jobs_.push_back(Queued{number, std::move(job)});
    // Every job waiting has a parked thread of its own, or it gets a new one.
    startOne = jobs_.size() > parked_;
    if (startOne) ++threads_;
  }
  if (!startOne) {
    handedOver_.notify_one();
    return;
  }
  try {
    std::thread([this] { serve(); }).detach();
  } catch (const std::system_error&) {
    std::function<void()> takenBack;
    {
      std::lock_guard guard(lock_);
      --threads_;
      const auto queued =
          std::find_if(jobs_.begin(), jobs_.end(), [number](const Queued& entry) { return entry.number == number; });
      // A thread that finished its own job meanwhile took this one: it runs after all.
      if (queued == jobs_.end()) return;
      takenBack = std::move(queued->job);
      jobs_.erase(queued);
    }
    throw;  // `takenBack` is dropped outside the lock: what it holds may take locks of its own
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
    std::function<void()> job = std::move(jobs_.front().job);
    jobs_.pop_front();
    guard.unlock();
    try {
      job();
    } catch (...) {
      // Nobody waits here for what the job threw: its owner learns of a failure by its own means.
    }
    job = nullptr;
    guard.lock();
  }
}

}  // namespace kestrova
