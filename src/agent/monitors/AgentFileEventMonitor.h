#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

class AgentWakeup;

// A running watch over the served folders that hands each batch of changed paths to
// AgentWakeup::recordFileEvents, asking for a full scan when the system lost events. Dropping
// the monitor stops it.
class AgentFileEventMonitor {
 public:
  virtual ~AgentFileEventMonitor() = default;
  // Throws AgentError::fileEventStreamStartFailed.
  virtual void start() = 0;
  // Why some changes go unseen although the monitor runs (the system's watch limit was met);
  // while there is a reason, the runtime scans in full on every heartbeat and shows it in status.
  virtual std::optional<std::string> watchLimitMessage() const { return std::nullopt; }
  // Which roots the monitor cannot watch yet, as they may not be read, while the others are
  // followed; shown in status. Nothing while every root is watched.
  virtual std::optional<std::string> unwatchedRootsMessage() const { return std::nullopt; }
  // The roots this monitor saw moved, removed or unmounted since it started. Its watches went with
  // the folder: one that is back (the same folder or another) is followed only by a new monitor,
  // and so are the folders made in it meanwhile. Safe from any thread.
  virtual std::vector<std::string> lostRoots() const { return {}; }
};

// Builds monitors; the runtime asks for a new one whenever the set of existing root folders
// changes.
class AgentFileEventMonitorFactory {
 public:
  virtual ~AgentFileEventMonitorFactory() = default;

  // A stopped monitor over `rootPaths` (sorted, existing folders) delivering to `wakeup`, with
  // `latencySeconds` of coalescing. Throws AgentError::fileEventStreamCreateFailed.
  virtual std::unique_ptr<AgentFileEventMonitor> make(const std::vector<std::string>& rootPaths, double latencySeconds,
                                                      AgentWakeup& wakeup) = 0;

  // Stand-in while no file-event facility is wired: every make() fails with
  // fileEventStreamCreateFailed, so status.json says why no monitor runs and each turn retries.
  static AgentFileEventMonitorFactory& unavailable();
};

}  // namespace kestrova
