#include "agent/runtime/AgentRuntime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "agent/common/AgentDuration.h"
#include "agent/common/AgentError.h"
#include "agent/runtime/AgentScanDecision.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/files/FileDescriptor.h"
#include "platform/json/JsonError.h"
#include "platform/process/AllocatorTuning.h"
#include "platform/process/DescriptorLimit.h"
#include "platform/process/ThreadGroup.h"

namespace kestrova {

namespace {

// Whether the index read ready in this tick's status and not in the previous one: its crawl, or
// its rebuild, has ended since.
bool indexCrawlEndedSince(const std::optional<AgentStatus>& previous, const AgentStatus& current) {
  const auto ready = [](const std::optional<AgentIndexStatus>& index) {
    return index && index->state == std::optional<std::string>("ready");
  };
  return ready(current.index) && !(previous && ready(previous->index));
}

// Reads the whole file into `contents`, whose storage is reused; false when there is no file.
// Throws std::system_error.
bool readFileInto(const std::filesystem::path& file, std::string& contents) {
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  contents.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (true) {
    if (filled == contents.size()) contents.resize(filled + 4096);  // grew since the stat
    const ssize_t count = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  contents.resize(filled);
  return true;
}

}  // namespace

void AgentRuntime::tick(bool forceScan, std::optional<AgentFileEventBatch> fileEvents, bool deferRootAccess) {
  prepareStateDirectory();
  const AgentDiskSpaceStatus disk = diskMonitor_.refresh(clock_.now());
  const AgentIdleSleepStatus idleSleep = idleSleepController_->reevaluate(clock_.now());
  if (services_.lan) services_.lan->revalidateListenersIfNeeded(clock_.now());
  if (services_.relay) services_.relay->scheduleCredentialMaintenance();
  if (services_.lan) {
    services_.lan->requestPortMappingMaintenance("hourly", false);
    services_.lan->tickIndex();
  }
  // Before deferred resolution ends the roots are those served so far, not a look at the folders.
  const bool rootsResolved = !deferRootAccess || rootResolutionIsCompleted();
  std::vector<std::string> roots = rootsForTick(deferRootAccess);
  bool rootsChanged = false;
  if (rootsResolved) {
    // Each root looked at apart, all at once: a served disk that does not answer keeps its last
    // look, never the loop, and many of them cost the loop one patience.
    const RootFolderPresence::Looks looks = RootFolderPresence::foldersWithin(roots, kRootLookPatience);
    const RootFolderPresence::Changes changes = rootFolders_.observe(roots, RootFolderPresence::lookedUp(looks));
    rootsChanged = changes.any();
    if (rootsChanged) followRootFolders(changes, fileEvents);
    // The roots were approved, held and given to the index before this look: a folder that went or
    // came back in between would leave the index on the old view (or a returned folder unheld) until
    // the next tick, and the wait for a returned folder follows this look only. So they are
    // approved, held and given again, after it.
    if (!changes.vanished.empty() || !changes.returned.empty()) roots = rootsForTick(deferRootAccess);
    for (const auto& root : changes.vanished) rootReturnWatch_.lookFor(root);
    // New watches see only what changes once they are set, and the scan below reads what changed
    // before: set after it (by the loop), a change in between would reach neither. The watches of a
    // folder that came back went with the old folder.
    if (fileEventsFollowed_) {
      if (!changes.returned.empty()) {
        fileEventMonitor_.reset();
        monitoredRootPaths_.clear();
      }
      refreshFileEventMonitor(roots);
    }
  }

  // An export that ended since the last tick is taken in first, as if that tick had run it to its
  // end: the decision below then counts from it.
  const std::optional<AgentStatus>& previousStatus = readPreviousStatus();
  FolderScanSummary lastScan = previousStatus ? previousStatus->lastScan : FolderScanSummary::empty();
  std::optional<AgentSnapshotExport> exported;
  if (!takeInEndedExport(lastScan, exported)) return;

  const Date now = clock_.now();
  AgentScanDecision::Inputs inputs;
  inputs.now = now;
  inputs.lastScanAt = lastScanAt();
  inputs.scanIntervalSeconds = configuration_.scanInterval;
  inputs.forceScan = forceScan;
  inputs.fileEvents = &fileEvents;
  inputs.fullScanPathThreshold = configuration_.fileEventFullScanPathThreshold;
  inputs.scanBackoffUntil = scanBackoffUntil_;
  inputs.hasRoots = !roots.empty() || rootsChanged;
  inputs.diskLow = disk.low;
  const AgentScanDecision decision = AgentScanDecision::make(inputs);

  if (decision.wanted && !decision.allowed) {
    handBack(wakeup_, fileEvents);
    if (disk.low) {
      logger_.log("skipping snapshot scan: disk low (" + std::to_string(disk.freeBytes.value_or(-1)) + " bytes free)",
                  "scan-skipped-disk-low", now);
    }
  } else if (decision.wanted) {
    const auto changedPaths = decision.full ? std::nullopt : std::optional(decision.changedPaths);
    AgentSnapshotExportRun::Request request{now, decision.full, fileEvents, AgentSnapshotExportRun::Taker::tick};
    if (startExport(roots, std::move(request), changedPaths)) {
      // Most exports end well within the patience, and this tick tells of them at once; one that
      // does not holds its own thread only, and a later tick takes it in.
      exportRun_.waitFor(exportPatience_);
    } else {
      // Scanned once the export under way has ended: handed back then, as handing it back now
      // would wake the loop for nothing on every turn until then.
      holdForNextExport(fileEvents);
    }
  }
  // The export this tick started, if it ended within the patience.
  if (!takeInEndedExport(lastScan, exported)) return;
  // What waited for the export under way is scanned by the next tick, once none is under way.
  if (waitingForExport_ && !exportRun_.busy()) {
    handBack(wakeup_, waitingForExport_);
    waitingForExport_.reset();
  }

  const std::optional<ProviderSnapshotStatus> providerSnapshot =
      exported ? std::optional(exported->status) : previousProviderSnapshot(previousStatus);
  std::optional<ProviderSnapshotSyncQueueStatus> operationQueue = exported ? exported->operationQueue : std::nullopt;
  if (!operationQueue && services_.snapshots) {
    // An export under way holds the snapshot files' lock for as long as its scan waits on a disk,
    // and compacts the journal itself when it is due.
    if (!disk.low && !exportRun_.running()) {
      try {
        operationQueue = services_.snapshots->compactJournalIfNeeded(now);
      } catch (const std::exception&) {
        // The journal's own status below says what there is; the next tick tries again.
      }
    }
    if (!operationQueue) operationQueue = services_.snapshots->readPreviousOperationQueue();
  }
  AgentStatus status;
  status.processIdentifier = processIdentifier_;
  status.mode = std::string(rawValue(configuration_.mode));
  status.startedAt = startedAt_;
  status.lastHeartbeatAt = now;
  status.selectedRoots = roots;
  status.lastScan = lastScan;
  status.providerSnapshot = providerSnapshot;
  status.operationQueue = operationQueue;
  status.fileEvents = fileEventStatus();
  {
    std::lock_guard guard(scanTimestampLock_);
    status.lastProviderScan = lastProviderScan_;
  }
  status.rootAccess = rootAccessStatuses();
  tellRootsNotAnswering(status, exported.has_value());
  status.lanAPI = lanAPIStatus();
  status.relayBridge = relayBridgeStatus();
  if (!exported && exportRun_.busy()) {
    // The upload waits for the snapshot of the export under way: what the last upload left stands
    // meanwhile (nothing yet before the first), never "no fresh snapshot" told as its failure.
    if (previousStatus) status.cloudKitSnapshotUpload = previousStatus->cloudKitSnapshotUpload;
  } else {
    status.cloudKitSnapshotUpload = runCloudKitSnapshotUploadIfNeeded(exported);
  }
  status.cloudKitDrain = runCloudKitDrainIfNeeded(now);
  status.syncBackend = syncBackendDescription();
  status.cloudKitNetworkEnabled = configuration_.cloudKitDrainEnabled || configuration_.cloudKitSnapshotUploadEnabled;
  status.disk = disk;
  status.power = powerState_.status(now, idleSleep);
  status.openFileLimit = DescriptorLimit::current();
  if (services_.lan) status.index = services_.lan->indexStatus();
  const bool crawlEnded = indexCrawlEndedSince(previousStatus, status);
  writeStatusFiles(std::move(status), disk.low, now);
  // A scan or a crawl frees far more than the idle agent holds afterwards, but the allocator keeps
  // freed blocks that lie below live ones (the snapshot cache the scan leaves): at 200 000 files
  // two thirds of the idle agent's resident memory. Their pages go back once such work has ended.
  // So they do once the index's own work on changes has ended (its reconciles of the changed
  // folders, the retention that follows): it runs beside the scan and may end after the scan's
  // release, its freed blocks then left resident on its threads (19 MiB at 200 000 files after
  // 100 000 changes). The first tick that finds the index's count of finished work moved and none
  // of it running gives them back; an idle tick finds the count where it was and gives nothing
  // back (the release walks every free block).
  const std::optional<AgentIndexWork> indexWork = services_.lan ? services_.lan->indexWork() : std::nullopt;
  const bool indexIdle = indexWork && !indexWork->running;
  const bool indexWorkEnded = indexIdle && indexWork->ended != indexWorkReleased_;
  if (exported || crawlEnded || indexWorkEnded) {
    exported.reset();  // what the scan handed over, before the pages go back
    if (indexIdle) indexWorkReleased_ = indexWork->ended;
    releaseFreeMemory_();
    // The index's event batches were made on its stream's reading thread and freed on another:
    // their blocks make that thread's heap top, out of the release's reach (up to 12 MiB).
    if (indexWorkEnded) services_.lan->releaseIndexHeapTop();
  }
}

void AgentRuntime::followRootFolders(const RootFolderPresence::Changes& changes,
                                     std::optional<AgentFileEventBatch>& fileEvents) {
  const auto joined = [](const std::vector<std::string>& roots) {
    std::string text;
    for (const auto& root : roots) text += (text.empty() ? "" : ", ") + root;
    return text;
  };
  if (!changes.vanished.empty()) {
    logger_.log("served root folders gone: " + joined(changes.vanished) + "; scanning in full", "root-vanished",
                clock_.now());
  }
  if (!changes.returned.empty()) {
    logger_.log("served root folders back or replaced: " + joined(changes.returned) + "; scanning in full",
                "root-returned", clock_.now());
  }
  if (!fileEvents) fileEvents = AgentFileEventBatch{};
  fileEvents->requiresFullScan = true;
}

std::vector<std::string> AgentRuntime::rootsForTick(bool deferRootAccess) {
  if (deferRootAccess && !rootResolutionIsCompleted()) {
    startRootResolutionIfNeeded();
    return currentActiveSelectedRoots();
  }
  try {
    std::lock_guard holding(rootHoldLock_);
    std::vector<std::string> roots = selectedRoots();
    setActiveSelectedRoots(roots);
    std::lock_guard guard(rootResolutionStateLock_);
    rootsFileError_.reset();
    return activeSelectedRoots_;
  } catch (const std::exception& failure) {
    // A damaged roots.json must not stop the agent: keep serving what was served and say why.
    logger_.log(std::string("could not read roots file: ") + failure.what() + "; keeping the roots served so far",
                "roots-file-failed", clock_.now());
    std::lock_guard guard(rootResolutionStateLock_);
    rootsFileError_ = failure.what();
    return activeSelectedRoots_;
  }
}

void AgentRuntime::holdRootsAgain() {
  {
    std::lock_guard guard(rootResolutionStateLock_);
    if (rootResolutionStarted_ && !rootResolutionCompleted_) return;
  }
  try {
    std::lock_guard holding(rootHoldLock_);
    setActiveSelectedRoots(selectedRoots());
  } catch (const std::exception& failure) {
    logger_.log(std::string("could not hold the served roots again: ") + failure.what() + "; the next tick tries",
                "root-hold-failed", clock_.now());
    return;
  }
  // What changed while it was away reached no watch, and the monitor may have let it go.
  wakeup_.recordFileEvents({}, true);
}

bool AgentRuntime::takeInEndedExport(FolderScanSummary& lastScan, std::optional<AgentSnapshotExport>& exported) {
  std::optional<AgentSnapshotExportRun::Outcome> outcome = exportRun_.take(AgentSnapshotExportRun::Taker::tick);
  if (!outcome) return true;
  const AgentSnapshotExportRun::Request& request = outcome->request;
  const Date now = clock_.now();
  try {
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    scanBackoffUntil_.reset();
    if (!outcome->exported) return true;
    exported = std::move(outcome->exported);
    lastScan = exported->summary;
  } catch (const ProviderSnapshotExportError& failure) {
    handBack(wakeup_, request.fileEvents);
    if (failure.errorCase() == ProviderSnapshotExportError::Case::stopped) {
      // The agent is going away: its files stay as the last finished tick left them, and the
      // shutdown waits for nothing more of this one.
      logger_.log("snapshot scan stopped: the agent is stopping", "scan-stopped", now);
      return false;
    }
    scanBackoffUntil_ = request.generatedAt + durationOfSeconds(kScanBackoffSeconds);
    logger_.log(std::string("snapshot scan failed: ") + failure.what(), "scan-failed", now);
    return true;
  } catch (const AgentError& failure) {
    handBack(wakeup_, request.fileEvents);
    if (failure.errorCase() != AgentError::Case::snapshotScanInProgress) {
      scanBackoffUntil_ = request.generatedAt + durationOfSeconds(kScanBackoffSeconds);
      logger_.log(std::string("snapshot scan failed: ") + failure.what(), "scan-failed", now);
    }
    return true;
  } catch (const std::exception& failure) {
    handBack(wakeup_, request.fileEvents);
    scanBackoffUntil_ = request.generatedAt + durationOfSeconds(kScanBackoffSeconds);
    logger_.log(std::string("snapshot scan failed: ") + failure.what(), "scan-failed", now);
    return true;
  }
  std::lock_guard guard(scanTimestampLock_);
  if (request.full) lastScanAt_ = request.generatedAt;
  lastProviderScan_ = exported->scan;
  return true;
}

bool AgentRuntime::startExport(const std::vector<std::string>& roots, AgentSnapshotExportRun::Request request,
                               const std::optional<std::vector<std::string>>& changedPaths) {
  const Date generatedAt = request.generatedAt;
  AgentSnapshotExportRun::Work work;
  // The export may outlive the runtime on a disk that does not answer: it holds the service itself.
  if (const std::shared_ptr<AgentSnapshotService> snapshots = services_.snapshots) {
    work = [snapshots, roots, generatedAt, changedPaths] {
      return snapshots->exportProviderSnapshot(roots, generatedAt, changedPaths);
    };
  } else {
    work = [] { return std::optional<AgentSnapshotExport>(); };
  }
  // The wake of a loop waiting for its next tick, which then takes the outcome in; never after the
  // run (and its loop) have gone.
  return exportRun_.start(std::move(request), std::move(work), [&wakeup = wakeup_] { wakeup.wake(); });
}

void AgentRuntime::holdForNextExport(const std::optional<AgentFileEventBatch>& batch) {
  if (!batch) return;
  if (!waitingForExport_) waitingForExport_ = AgentFileEventBatch{};
  waitingForExport_->requiresFullScan = waitingForExport_->requiresFullScan || batch->requiresFullScan;
  if (waitingForExport_->requiresFullScan) {
    waitingForExport_->paths.clear();
  } else {
    waitingForExport_->paths.insert(batch->paths.begin(), batch->paths.end());
  }
}

void AgentRuntime::handBack(AgentWakeup& wakeup, const std::optional<AgentFileEventBatch>& batch) {
  if (!batch) return;
  wakeup.recordFileEvents(std::vector<std::string>(batch->paths.begin(), batch->paths.end()), batch->requiresFullScan);
}

const std::optional<AgentStatus>& AgentRuntime::readPreviousStatus() {
  static const std::optional<AgentStatus> none;
  const auto& file = statusWriter_.statusFile();
  try {
    if (!readFileInto(file, statusRead_)) return none;
    if (statusKnown_ && statusRead_ == statusKnownText_) return statusKnown_;
    statusKnown_.reset();
    statusKnown_ = AgentStatus::decode(statusRead_);
    statusKnownText_.swap(statusRead_);
    return statusKnown_;
  } catch (const std::exception& failure) {
    logger_.log("could not read previous agent status " + file.string() + ": " + failure.what(),
                "status-read-failed", clock_.now());
    return none;
  }
}

std::optional<ProviderSnapshotStatus> AgentRuntime::previousProviderSnapshot(
    const std::optional<AgentStatus>& previousStatus) {
  if (services_.snapshots) {
    if (auto current = services_.snapshots->currentProviderSnapshot()) return current;
  }
  return previousStatus ? previousStatus->providerSnapshot : std::nullopt;
}

}  // namespace kestrova
