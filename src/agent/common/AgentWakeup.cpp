/*
 * Gathers file events from watchers into one pending batch and wakes the run loop through a
 * semaphore. The loop waits for an event, lets the burst settle, then consumes the batch; the lock
 * guards the pending state and is never held during a wait.
 */
#include "agent/common/AgentWakeup.h"

#include <algorithm>

namespace kestrova {

void AgentWakeup::recordFileEvents(const std::vector<std::string>& paths, bool requiresFullScan) {
  {
    std::lock_guard guard(lock_);
    const Date now = clock_.now();
    if (!pendingFileEvent_) firstPendingEventAt_ = now;
    pendingFileEvent_ = true;
    // The sum counts paths already pending twice, so repeats can reach the cap early. A full scan
    // covers every path, so the list is dropped and stays empty until the batch is consumed.
    if (requiresFullScan || pendingPaths_.size() + paths.size() > kMaximumPendingPaths) {
      pendingRequiresFullScan_ = true;
      pendingPaths_.clear();
    } else if (!pendingRequiresFullScan_) {
      pendingPaths_.insert(paths.begin(), paths.end());
    }
    // An event without paths still counts as one.
    observedEventCount_ += std::max<std::int64_t>(static_cast<std::int64_t>(paths.size()), 1);
    lastEventAt_ = now;
  }
  semaphore_.signal();
}

std::optional<AgentFileEventBatch> AgentWakeup::consumeFileEvents() {
  std::lock_guard guard(lock_);
  if (!pendingFileEvent_) return std::nullopt;
  AgentFileEventBatch batch{std::move(pendingPaths_), pendingRequiresFullScan_};
  pendingFileEvent_ = false;
  // A moved-from set has an unspecified content, so it is emptied explicitly.
  pendingPaths_.clear();
  pendingRequiresFullScan_ = false;
  firstPendingEventAt_.reset();
  return batch;
}

void AgentWakeup::waitForEvent(std::chrono::microseconds timeout) { clock_.waitFor(semaphore_, timeout); }

void AgentWakeup::waitForQuietPeriod(std::chrono::microseconds quiet, std::chrono::microseconds maxDelay,
                                     std::stop_token stop) {
  constexpr std::chrono::microseconds kShortestWait(50'000);
  for (;;) {
    if (stop.stop_requested()) return;
    std::optional<Date> lastEventAt;
    std::optional<Date> firstPendingEventAt;
    {
      std::lock_guard guard(lock_);
      if (!pendingFileEvent_) return;
      lastEventAt = lastEventAt_;
      firstPendingEventAt = firstPendingEventAt_;
    }
    if (!lastEventAt) return;
    const Date now = clock_.now();
    const std::chrono::microseconds sinceLast = now - *lastEventAt;
    std::chrono::microseconds sinceFirst(0);
    if (firstPendingEventAt) {
      sinceFirst = now - *firstPendingEventAt;
      if (sinceLast >= quiet || sinceFirst >= maxDelay) return;
    } else if (sinceLast >= quiet || maxDelay.count() <= 0) {
      return;
    }
    // With quiet 2 s, maxDelay 10 s, 0.5 s since the last event and 9 s since the first, this
    // waits min(1.5, 1) = 1 s. A new event ends the wait early and the times are taken afresh; the
    // 50 ms floor prevents a busy loop.
    clock_.waitFor(semaphore_, std::max(std::min(quiet - sinceLast, maxDelay - sinceFirst), kShortestWait));
  }
}

AgentWakeup::State AgentWakeup::state() const {
  std::lock_guard guard(lock_);
  return State{observedEventCount_, pendingFileEvent_, lastEventAt_, static_cast<std::int64_t>(pendingPaths_.size())};
}

}  // namespace kestrova
