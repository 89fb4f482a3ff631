#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

// What one take from AgentWakeup hands to the tick.
struct AgentFileEventBatch {
  std::set<std::string> paths;  // absolute paths, each once
  bool requiresFullScan = false;

  friend bool operator==(const AgentFileEventBatch&, const AgentFileEventBatch&) = default;
};

// Where file events, wake catch-ups and handed-back scan work meet the run loop. Recording a batch
// signals the loop once; the loop waits for the signal or the heartbeat, lets the events settle
// (waitForQuietPeriod) and takes everything collected meanwhile as one batch. Thread-safe.
class AgentWakeup {
 public:
  // More pending paths than this turn the pending batch into a full-scan request.
  static constexpr std::size_t kMaximumPendingPaths = 10000;

  struct State {
    std::int64_t observedEventCount = 0;  // since start, never reset
    bool pendingFileEvent = false;
    std::optional<Date> lastEventAt;      // never reset
    std::int64_t pendingPathCount = 0;
  };

  // Every wait is made on `clock`, which must outlive the wakeup.
  explicit AgentWakeup(const Clock& clock) : clock_(clock) {}

  // Adds a batch (possibly without paths) and wakes the loop. A full-scan request, or a total of
  // more than kMaximumPendingPaths pending paths, drops the paths and asks for a full scan; once
  // a full scan is asked for, further paths are dropped until the next take. Every call counts
  // max(paths, 1) observed events.
  void recordFileEvents(const std::vector<std::string>& paths, bool requiresFullScan);

  // The pending batch, cleared; nothing when no batch was recorded since the last take.
  std::optional<AgentFileEventBatch> consumeFileEvents();

  // Ends the current or next waitForEvent early without recording anything: how a stop request
  // reaches the loop.
  void wake() { semaphore_.signal(); }

  // Waits for a recorded batch or for `timeout`, whichever comes first.
  void waitForEvent(std::chrono::microseconds timeout);

  // Returns once the pending events have settled: no event for `quiet`, or `maxDelay` after the
  // first pending event, whichever comes first. Returns at once with nothing pending. Each wait in
  // between is at least 50 ms. Returns early once `stop` is requested (wake() ends the wait).
  void waitForQuietPeriod(std::chrono::microseconds quiet, std::chrono::microseconds maxDelay,
                          std::stop_token stop = {});

  State state() const;

 private:
  const Clock& clock_;
  Semaphore semaphore_;
  mutable std::mutex lock_;
  bool pendingFileEvent_ = false;
  std::set<std::string> pendingPaths_;
  bool pendingRequiresFullScan_ = false;
  std::optional<Date> firstPendingEventAt_;
  std::int64_t observedEventCount_ = 0;
  std::optional<Date> lastEventAt_;
};

}  // namespace kestrova
