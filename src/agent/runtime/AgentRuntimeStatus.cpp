/*
 * Builds the sections of the status document that the tick assembles, and writes the finished
 * document out. Where a LAN or relay bridge service has nothing to report, its section describes
 * the configured feature as not running, so a reader can tell it from one switched off. The writer
 * keeps the last text and its status in memory, which readPreviousStatus compares with the file to
 * save a decode. tellRootsNotAnswering has a memory of its own from tick to tick and needs the
 * root lists and access entries filled in first.
 */
#include "agent/runtime/AgentCloudKitOperationDrainer.h"
#include "agent/runtime/AgentCloudKitSnapshotUploader.h"
#include "agent/runtime/AgentCloudKitSupport.h"
#include "agent/runtime/AgentRuntime.h"

#include <algorithm>

#include "platform/files/ServedDiskCalls.h"

namespace kestrova {
void AgentRuntime::write(AgentStatus status, std::string text) {
  // Forgotten first: after a failed write the file's bytes are decoded again.
  statusKnownText_.clear();
  // readPreviousStatus hands out a reference to this optional, and the tick still holds it here:
  // whatever it needs of the previous status must be read before the write.
  statusKnown_.reset();
  statusWriter_.writeStatus(text);
  statusKnownText_ = std::move(text);
  statusKnown_ = std::move(status);
}

void AgentRuntime::appendJournal(std::string_view text) { statusWriter_.appendHeartbeat(text); }

void AgentRuntime::writeStatusFiles(AgentStatus&& status, bool diskLow, Date now) {
  // The error of the attempt before this one: a document cannot tell of its own failed write, so
  // the next one that succeeds carries it, and the one after that goes out without it.
  status.statusWriteError = statusWriteError_;
  try {
    std::string text = status.encoded();
    write(std::move(status), std::move(text));
    // `text` has been moved away, so the journal gets the copy write() kept. A low disk stops the
    // journal, not the status file.
    if (!diskLow) appendJournal(statusKnownText_);
    statusWriteError_.reset();
  } catch (const std::exception& failure) {
    statusWriteError_ = failure.what();
    logger_.log(std::string("could not write agent status: ") + failure.what(), "status-write-failed", now);
  }
}

// Moves each selected root with a silent disk to the unavailable list, and undoes that once it
// answers. toldNotAnswering_ maps a silent root to whether it was available before. Say /a is
// available and goes silent: true is stored and /a is listed unavailable. On the next tick, with
// the summary carried over, the stored true is kept, since the list no longer shows it; when /a
// answers, it is listed available again. With `scanFresh` the lists come from a new scan and
// overrule what was stored.
void AgentRuntime::tellRootsNotAnswering(AgentStatus& status, bool scanFresh) {
  const std::vector<std::string> silent = ServedDiskCalls::shared().notAnswering();
  std::set<std::string> notAnswering;
  for (const auto& root : status.selectedRoots) {
    // The binary search relies on notAnswering() giving its folders in sorted order.
    if (std::binary_search(silent.begin(), silent.end(), root)) notAnswering.insert(root);
  }
  const Date now = clock_.now();
  for (const auto& root : notAnswering) {
    if (toldNotAnswering_.contains(root)) continue;
    logger_.log("served folder " + root +
                    " is not answering: a call on its disk has not returned; it is unavailable until the disk answers",
                "root-not-answering " + root, now);
  }
  FolderScanSummary& scan = status.lastScan;
  const auto listed = [](const std::vector<std::string>& roots, const std::string& root) {
    return std::find(roots.begin(), roots.end(), root) != roots.end();
  };
  for (const auto& [root, wasAvailable] : toldNotAnswering_) {
    if (notAnswering.contains(root)) continue;
    logger_.log("served folder " + root + " answers again", "root-answering " + root, now);
    // A summary carried from the last status is given back what this told in it.
    if (scanFresh) continue;
    std::erase(scan.unavailableRoots, root);
    if (wasAvailable && !listed(scan.availableRoots, root)) scan.availableRoots.push_back(root);
  }
  std::map<std::string, bool> told;
  for (const auto& root : notAnswering) {
    const auto before = toldNotAnswering_.find(root);
    told[root] = !scanFresh && before != toldNotAnswering_.end() ? before->second : listed(scan.availableRoots, root);
    std::erase(scan.availableRoots, root);
    if (!listed(scan.unavailableRoots, root)) scan.unavailableRoots.push_back(root);
  }
  // Replaced only now, as the loops above still need the map of the tick before.
  toldNotAnswering_ = std::move(told);
  if (!status.rootAccess) return;
  for (auto& access : *status.rootAccess) {
    if (!access.error && notAnswering.contains(access.path)) access.error = "not_answering";
  }
}

// Reports one error at most: the runtime's own monitor error first, then a reached watch limit,
// then unwatched roots. A later one shows only when those before it are absent.
FileEventMonitorStatus AgentRuntime::fileEventStatus() const {
  const AgentWakeup::State state = wakeup_.state();
  FileEventMonitorStatus status;
  status.enabled = fileEventMonitor_ != nullptr;
  status.watchedRoots = monitoredRootPaths_;
  status.observedEventCount = state.observedEventCount;
  status.pendingFileEvent = state.pendingFileEvent;
  status.lastEventAt = state.lastEventAt;
  status.lastError = fileEventMonitorError_;
  if (!status.lastError && fileEventMonitor_) status.lastError = fileEventMonitor_->watchLimitMessage();
  if (!status.lastError && fileEventMonitor_) status.lastError = fileEventMonitor_->unwatchedRootsMessage();
  status.pendingPathCount = state.pendingPathCount;
  return status;
}

std::vector<SelectedRootAccessStatus> AgentRuntime::rootAccessStatuses() const {
  std::vector<SelectedRootAccessStatus> statuses = rootAccessManager_.statuses();
  bool started = false;
  bool completed = false;
  std::optional<std::string> resolutionError;
  std::optional<std::string> rootsFileError;
  {
    // Copied under one lock, so the flags and the errors belong to the same moment of the
    // resolution thread.
    std::lock_guard guard(rootResolutionStateLock_);
    started = rootResolutionStarted_;
    completed = rootResolutionCompleted_;
    resolutionError = rootResolutionError_;
    rootsFileError = rootsFileError_;
  }
  const auto placeholder = [](std::string error) {
    return SelectedRootAccessStatus{"root-resolution", true, false, false, std::move(error)};
  };
  // Pending and failed are not both added: the resolution thread sets its error together with the
  // completed flag, and a start clears it.
  if (started && !completed && statuses.empty()) {
    statuses.push_back(placeholder("pending_security_scoped_bookmark_resolution"));
  }
  if (resolutionError && statuses.empty()) statuses.push_back(placeholder("bookmark_resolution_failed: " + *resolutionError));
  // The tick could not read roots.json: the statuses above are the last good ones, so the failure
  // is reported beside them.
  if (rootsFileError) statuses.push_back(placeholder("bookmark_resolution_failed: " + *rootsFileError));
  return statuses;
}

// The service's own status wins. Without one, an enabled API is described from the configuration
// as not running, and a disabled one yields nothing.
std::optional<AgentLanAPIStatus> AgentRuntime::lanAPIStatus() const {
  if (services_.lan) {
    if (auto running = services_.lan->status()) return running;
  }
  if (!configuration_.lanAPIEnabled) return std::nullopt;
  AgentLanAPIStatus status;
  status.enabled = true;
  status.host = configuration_.lanAPIHost;
  status.port = configuration_.lanAPIPort;
  status.running = false;
  if (configuration_.lanAPIHTTPSPort) {
    status.httpsPort = *configuration_.lanAPIHTTPSPort;
    status.httpsRunning = false;
  }
  status.tlsCertificateSHA256 = configuration_.lanAPITLSCertificateSHA256;
  status.snapshotPath = configuration_.providerSnapshotDirectoryOrDefault().string();
  status.requiresEncryptedTransport = configuration_.lanAPIRequiresEncryptedTransport;
  return status;
}

AgentUPnPStatus AgentRuntime::upnpStatus() const {
  if (services_.lan) {
    if (auto mapped = services_.lan->portMappingStatus()) return *mapped;
  }
  AgentUPnPStatus status;
  // The mapper is only built with an HTTPS port.
  if (configuration_.upnpPortMappingEnabled) status.lastError = "HTTPS (--lan-api-https-port) is not configured";
  return status;
}

std::optional<DirectRelayOriginBridgeStatus> AgentRuntime::relayBridgeStatus() const {
  if (services_.relay) {
    if (auto running = services_.relay->bridgeStatus()) return running;
  }
  // The switch alone is not enough: with the relay URL, the tunnel or the target device unset
  // nothing is reported here, though relayRuntimeStatus may still say configured.
  if (!configuration_.relayBridgeEnabled || !configuration_.relayBridgeBaseURL || !configuration_.relayBridgeTunnelID ||
      !configuration_.relayBridgeTargetDeviceID) {
    return std::nullopt;
  }
  DirectRelayOriginBridgeStatus status;
  status.enabled = true;
  status.running = false;
  status.relayBaseURL = *configuration_.relayBridgeBaseURL;
  status.tunnelID = *configuration_.relayBridgeTunnelID;
  status.targetDeviceID = configuration_.relayBridgeTargetDeviceID->rawValue();
  status.localOriginBaseURL = configuration_.relayBridgeLocalOriginBaseURL.value_or(
      "http://127.0.0.1:" + std::to_string(configuration_.lanAPIPort));
  return status;
}

AgentRelayStatus AgentRuntime::relayRuntimeStatus() const {
  if (services_.relay) return services_.relay->relayStatus();
  if (!configuration_.relayBridgeEnabled) return AgentRelayStatus::notConfigured();
  AgentRelayStatus status;
  status.configured = true;
  status.tunnelID = configuration_.relayBridgeTunnelID;
  status.lastError = "relay bridge not started";
  return status;
}

std::string AgentRuntime::syncBackendDescription() const {
  return AgentStatus::syncBackendDescription(configuration_.lanAPIEnabled, configuration_.relayBridgeEnabled,
                                             configuration_.cloudKitSnapshotUploadEnabled,
                                             configuration_.cloudKitDrainEnabled);
}

// The uploader lives for this call only and gets the record store through a callback. The tick
// skips the call while an export is under way, so a null snapshot here means none is about to
// arrive.
AgentCloudKitSnapshotUploadStatus AgentRuntime::runCloudKitSnapshotUploadIfNeeded(
    const std::optional<AgentSnapshotExport>& exported) const {
  const AgentCloudKitSnapshotUploader uploader(configuration_, clock_, [this] {
    return AgentCloudKitSupport::openRecordStore(configuration_);
  });
  // Owned by `exported`, so the pointer is good only while run() lasts.
  const ProviderSnapshot* snapshot = exported ? exported->snapshot.get() : nullptr;
  return uploader.run(snapshot, snapshot ? std::filesystem::path(exported->status.path) : std::filesystem::path());
}

// The drainer is built anew on each call, while the tally handed to it belongs to the runtime.
AgentCloudKitDrainStatus AgentRuntime::runCloudKitDrainIfNeeded(Date now) const {
  const AgentCloudKitOperationDrainer drainer(
      configuration_, clock_, [this] { return AgentCloudKitSupport::openRecordStore(configuration_); },
      drainPendingTally_);
  return drainer.run(now);
}

}  // namespace kestrova
