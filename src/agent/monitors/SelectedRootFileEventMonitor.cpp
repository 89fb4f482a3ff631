/*
 * Runs one file-event stream over the served roots and turns each batch it delivers into a single
 * sink call. The constructor builds the stream, start() sets it going and logs what could not be
 * watched, and stop() destroys it, after which start() throws and the messages are empty. Inside
 * the callback a batch goes to noteLostRoots() first, then to the sink, then to the watch-limit
 * check. The list of lost roots is shared between that callback and its readers under a lock.
 */
#include "agent/monitors/SelectedRootFileEventMonitor.h"

#include <algorithm>
#include <cmath>

#include "agent/common/AgentError.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/monitors/FileEventWatchLimit.h"
#include "platform/events/FileEventError.h"
#include "platform/events/FileEventStream.h"

namespace kestrova {
namespace {

constexpr double kLongestLatencySeconds = 3600;

// NaN, infinity, zero and negative values all mean no delay. The rest is capped before the cast,
// as a huge finite double would not fit the integer: 0.5 gives 500000 microseconds, 7200 gives
// 3600000000.
std::chrono::microseconds latencyOf(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(seconds, kLongestLatencySeconds) * 1e6));
}

}  // namespace

SelectedRootFileEventMonitor::SelectedRootFileEventMonitor(std::vector<std::string> rootPaths, double latencySeconds,
                                                           std::shared_ptr<AgentFileEventSink> sink,
                                                           AgentLogLimiter* logger, const Clock& clock)
    : rootPaths_(std::move(rootPaths)), sink_(std::move(sink)), logger_(logger), clock_(clock) {
  if (rootPaths_.empty()) throw AgentError::fileEventStreamCreateFailed(rootPaths_);
  try {
    // The callback holds `this`, so the stream must end before the members it uses are destroyed.
    stream_ = std::make_unique<FileEventStream>(rootPaths_, latencyOf(latencySeconds),
                                                [this](const std::vector<FileEvent>& batch) {
                                                  // Lost roots are noted before the sink is called, so
                                                  // whoever the sink wakes already finds them in
                                                  // lostRoots().
                                                  noteLostRoots(batch);
                                                  recordBatch(*sink_, batch);
                                                  const bool limitMet = std::any_of(
                                                      batch.begin(), batch.end(), [](const FileEvent& event) {
                                                        return (event.flags & fileEventFlags::mustScanSubfolders) != 0;
                                                      });
                                                  if (limitMet) logWatchLimit();
                                                });
  } catch (const FileEventError&) {
    throw AgentError::fileEventStreamCreateFailed(rootPaths_);
  }
}

SelectedRootFileEventMonitor::~SelectedRootFileEventMonitor() { stop(); }

void SelectedRootFileEventMonitor::start() {
  if (!stream_) throw AgentError::fileEventStreamCreateFailed(rootPaths_);
  try {
    stream_->start();
  } catch (const FileEventError&) {
    throw AgentError::fileEventStreamStartFailed(rootPaths_);
  }
  // Set only once the stream runs: after a failed start flush() still does nothing, and the stream
  // is kept.
  started_ = true;
  logWatchLimit();
  if (logger_ == nullptr) return;
  // The key holds the path, so the limiter sees a separate message for each refused root.
  for (const auto& refused : stream_->refusedRoots()) {
    logger_->log(std::string("file events: ") + FileEventError::watchFailed(refused.path, refused.errorNumber).what() +
                     "; following the other roots, and this one once it can be read",
                 "file-event-root-refused " + refused.path, clock_.now());
  }
}

void SelectedRootFileEventMonitor::stop() {
  if (!stream_) return;
  stream_->stop();
  stream_.reset();
  started_ = false;
}

void SelectedRootFileEventMonitor::flush() {
  if (stream_ && started_) stream_->flush();
}

std::optional<std::string> SelectedRootFileEventMonitor::watchLimitMessage() const {
  if (!stream_) return std::nullopt;
  return fileEventWatchLimitMessage(stream_->watchShortfall(), "scanning in full");
}

std::optional<std::string> SelectedRootFileEventMonitor::unwatchedRootsMessage() const {
  if (!stream_) return std::nullopt;
  std::string message;
  // Each entry ends in "; ", so the closing words follow directly, and an empty text afterwards
  // means that no root was refused.
  for (const auto& refused : stream_->refusedRoots()) {
    message += FileEventError::watchFailed(refused.path, refused.errorNumber).what();
    message += "; ";
  }
  if (message.empty()) return std::nullopt;
  return message + "watched once readable";
}

std::vector<std::string> SelectedRootFileEventMonitor::lostRoots() const {
  // Returns a copy taken under the lock, since the callback may append meanwhile.
  std::lock_guard guard(lostRootsLock_);
  return lostRoots_;
}

void SelectedRootFileEventMonitor::noteLostRoots(const std::vector<FileEvent>& batch) {
  constexpr std::uint32_t rootGone = fileEventFlags::rootChanged | fileEventFlags::unmounted;
  std::lock_guard guard(lostRootsLock_);
  for (const auto& event : batch) {
    if ((event.flags & rootGone) == 0) continue;
    // Only an event on the root itself counts; an unmount in a folder below it is passed over.
    // Entries are not removed again, so a root that comes back stays listed.
    if (std::find(rootPaths_.begin(), rootPaths_.end(), event.path) == rootPaths_.end()) continue;
    if (std::find(lostRoots_.begin(), lostRoots_.end(), event.path) == lostRoots_.end()) lostRoots_.push_back(event.path);
  }
}

void SelectedRootFileEventMonitor::logWatchLimit() const {
  if (logger_ == nullptr) return;
  if (const auto message = watchLimitMessage()) logger_->log(*message, "file-event-watch-limit", clock_.now());
}

void SelectedRootFileEventMonitor::recordBatch(AgentFileEventSink& sink, const std::vector<FileEvent>& batch) {
  std::vector<std::string> paths;
  paths.reserve(batch.size());
  bool requiresFullScan = false;
  for (const auto& event : batch) {
    paths.push_back(event.path);
    if (event.flags & fileEventFlags::lossMask) requiresFullScan = true;
  }
  // One call for the whole batch: a single event with a loss flag asks for a full scan on behalf
  // of all its paths.
  sink.recordFileEvents(paths, requiresFullScan);
}

std::unique_ptr<AgentFileEventMonitor> SelectedRootFileEventMonitorFactory::make(
    const std::vector<std::string>& rootPaths, double latencySeconds, AgentWakeup& wakeup) {
  // The monitor keeps the logger pointer and the clock reference, so both must outlive it.
  return std::make_unique<SelectedRootFileEventMonitor>(rootPaths, latencySeconds,
                                                        AgentFileEventSink::forwardingTo(wakeup), logger_, clock_);
}

}  // namespace kestrova
