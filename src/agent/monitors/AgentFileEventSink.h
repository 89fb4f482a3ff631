#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrova {

class AgentWakeup;

// Where the root file-event monitor hands its batches: the run loop's wake-up object in the agent,
// a recorder in tests. Called from the monitor's thread; must be thread-safe and must not throw.
class AgentFileEventSink {
 public:
  virtual ~AgentFileEventSink() = default;
  // `paths` in delivery order, duplicates kept; `requiresFullScan` when changes may have been
  // missed or a root itself changed.
  virtual void recordFileEvents(const std::vector<std::string>& paths, bool requiresFullScan) = 0;

  // A sink that forwards to `wakeup`, which must outlive it.
  static std::shared_ptr<AgentFileEventSink> forwardingTo(AgentWakeup& wakeup);
};

}  // namespace kestrova
