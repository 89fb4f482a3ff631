#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/monitors/AgentFileEventSink.h"
#include "agent/monitors/AgentFileEventMonitor.h"
#include "platform/events/FileEvent.h"
#include "platform/time/Clock.h"

namespace kestrova {

class AgentLogLimiter;
class FileEventStream;

// Wakes the run loop when something changes inside the served folders: one file-event stream over
// the roots, each batch handed to the sink as its paths plus a full-scan request when the batch
// reports lost events or a changed root. Built stopped; never restarted (the runtime builds a new
// monitor for a new folder list). The stream starts from now: nothing before start() is replayed.
//
// When the system's watch limit leaves folders unwatched, the batch that says so requests a full
// scan, the shortfall is logged under "file-event-watch-limit", and watchLimitMessage() keeps
// saying so, so the owner can scan in full on every heartbeat and show why.
//
// A root that may not be read (another account's folder, say) is that root's trouble alone: the
// others are followed as ever, the root is logged ("file events: cannot watch <root>: <reason>;
// ...", under "file-event-root-refused <root>") and named by unwatchedRootsMessage() until the
// stream watches it, which it does once it can: that batch asks for a full scan.
class SelectedRootFileEventMonitor final : public AgentFileEventMonitor {
 public:
  // `rootPaths`: existing folders, as the runtime passes them (sorted). `logger` may be null.
  // Throws AgentError::fileEventStreamCreateFailed carrying rootPaths.
  SelectedRootFileEventMonitor(std::vector<std::string> rootPaths, double latencySeconds,
                               std::shared_ptr<AgentFileEventSink> sink, AgentLogLimiter* logger = nullptr,
                               const Clock& clock = SystemClock::shared());
  ~SelectedRootFileEventMonitor() override;  // stop()

  // Throws AgentError::fileEventStreamCreateFailed after stop(), and
  // AgentError::fileEventStreamStartFailed when a root is missing or no folder; both carry
  // rootPaths. A root that may not be read fails nothing (see above).
  void start() override;

  // Ends the stream and releases it; never fails; safe to call more than once.
  void stop();

  // Delivers every event read so far to the sink before returning; nothing when not started.
  void flush();

  bool started() const { return started_; }
  const std::vector<std::string>& rootPaths() const { return rootPaths_; }

  // Once the limit has been met: fileEventWatchLimitMessage with "scanning in full", counting the
  // watches of the index's stream too.
  std::optional<std::string> watchLimitMessage() const override;
  // While roots may not be read: "cannot watch <root>: <reason>", one per root joined by "; ",
  // followed by "; watched once readable". Nothing otherwise, and after stop().
  std::optional<std::string> unwatchedRootsMessage() const override;
  // Roots of batches that carried rootChanged or unmounted, in the order first reported.
  std::vector<std::string> lostRoots() const override;

  // The stream callback: paths in delivery order, duplicates kept; a full scan when any event
  // carries a loss flag (fileEventFlags::lossMask).
  static void recordBatch(AgentFileEventSink& sink, const std::vector<FileEvent>& batch);

 private:
  void logWatchLimit() const;
  void noteLostRoots(const std::vector<FileEvent>& batch);

  const std::vector<std::string> rootPaths_;
  const std::shared_ptr<AgentFileEventSink> sink_;  // kept alive while the stream exists
  AgentLogLimiter* const logger_;
  const Clock& clock_;
  mutable std::mutex lostRootsLock_;  // guards lostRoots_, filled on the stream's thread
  std::vector<std::string> lostRoots_;
  std::unique_ptr<FileEventStream> stream_;  // absent after stop()
  bool started_ = false;
};

// Builds SelectedRootFileEventMonitors that deliver to the runtime's AgentWakeup.
class SelectedRootFileEventMonitorFactory final : public AgentFileEventMonitorFactory {
 public:
  explicit SelectedRootFileEventMonitorFactory(AgentLogLimiter* logger = nullptr,
                                               const Clock& clock = SystemClock::shared())
      : logger_(logger), clock_(clock) {}

  std::unique_ptr<AgentFileEventMonitor> make(const std::vector<std::string>& rootPaths, double latencySeconds,
                                              AgentWakeup& wakeup) override;

 private:
  AgentLogLimiter* const logger_;
  const Clock& clock_;
};

}  // namespace kestrova
