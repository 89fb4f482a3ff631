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
    const RootFolderPresence::Changes changes = rootFolders_.observe(roots);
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

  const std::optional<AgentStatus>& previousStatus = readPreviousStatus();
  FolderScanSummary lastScan = previousStatus ? previousStatus->lastScan : FolderScanSummary::empty();

  std::optional<AgentSnapshotExport> exported;
  if (decision.wanted && !decision.allowed) {
    handBack(wakeup_, fileEvents);
    if (disk.low) {
      logger_.log("skipping snapshot scan: disk low (" + std::to_string(disk.freeBytes.value_or(-1)) + " bytes free)",
                  "scan-skipped-disk-low", now);
    }
  } else if (decision.wanted) {
    try {
      const auto changedPaths = decision.full ? std::nullopt : std::optional(decision.changedPaths);
      exported = exportExclusively(roots, now, changedPaths);
      if (exported) lastScan = exported->summary;
      scanBackoffUntil_.reset();
    } catch (const ProviderSnapshotExportError& failure) {
      handBack(wakeup_, fileEvents);
      if (failure.errorCase() == ProviderSnapshotExportError::Case::stopped) {
        // The agent is going away: its files stay as the last finished tick left them, and the
        // shutdown waits for nothing more of this one.
        logger_.log("snapshot scan stopped: the agent is stopping", "scan-stopped", clock_.now());
        return;
      }
      scanBackoffUntil_ = now + durationOfSeconds(kScanBackoffSeconds);
      logger_.log(std::string("snapshot scan failed: ") + failure.what(), "scan-failed", now);
    } catch (const AgentError& failure) {
      handBack(wakeup_, fileEvents);
      if (failure.errorCase() != AgentError::Case::snapshotScanInProgress) {
        scanBackoffUntil_ = now + durationOfSeconds(kScanBackoffSeconds);
        logger_.log(std::string("snapshot scan failed: ") + failure.what(), "scan-failed", now);
      }
    } catch (const std::exception& failure) {
      handBack(wakeup_, fileEvents);
      scanBackoffUntil_ = now + durationOfSeconds(kScanBackoffSeconds);
      logger_.log(std::string("snapshot scan failed: ") + failure.what(), "scan-failed", now);
    }
  }

  const std::optional<ProviderSnapshotStatus> providerSnapshot =
      exported ? std::optional(exported->status) : previousProviderSnapshot(previousStatus);
  std::optional<ProviderSnapshotSyncQueueStatus> operationQueue = exported ? exported->operationQueue : std::nullopt;
  if (!operationQueue && services_.snapshots) {
    if (!disk.low) {
      try {
        operationQueue = services_.snapshots->compactJournalIfNeeded(now);
      } catch (const std::exception&) {
        // The journal's own status below says what there is; the next tick tries again.
      }
    }
    if (!operationQueue) operationQueue = services_.snapshots->readPreviousOperationQueue();
  }
  if (exported) {
    std::lock_guard guard(scanTimestampLock_);
    if (decision.full) lastScanAt_ = now;
    lastProviderScan_ = exported->scan;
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
  status.lanAPI = lanAPIStatus();
  status.relayBridge = relayBridgeStatus();
  status.cloudKitSnapshotUpload = runCloudKitSnapshotUploadIfNeeded(exported);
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

std::optional<AgentSnapshotExport> AgentRuntime::exportExclusively(
    const std::vector<std::string>& roots, Date generatedAt, const std::optional<std::vector<std::string>>& changedPaths) {
  {
    std::lock_guard guard(scanStateLock_);
    if (snapshotScanInProgress_) throw AgentError::snapshotScanInProgress();
    snapshotScanInProgress_ = true;
  }
  struct ClearFlag {
    AgentRuntime& runtime;
    ~ClearFlag() {
      std::lock_guard guard(runtime.scanStateLock_);
      runtime.snapshotScanInProgress_ = false;
    }
  } clearFlag{*this};
  if (!services_.snapshots) return std::nullopt;
  // On a thread of its own, so that what the scan allocates and frees stays in that thread's heap
  // (the C library gives each thread an arena, and a later thread takes over a finished one's):
  // the loop's heap, from which every tick allocates, is then not left with the scan's hundreds
  // of thousands of free blocks, which each later allocation there would have to search.
  // Where the system has no thread to give, the scan runs on the loop's thread rather than not at
  // all: a phone must never be answered as if the folders were empty for want of a thread.
  // What the scan frees on its thread makes the free top of that thread's heap, which the allocator
  // keeps resident below its trim threshold and the tick's release never reaches (up to 19 MiB
  // after the scan of 100 000 changes at 200 000 files): the thread gives it back as the scan ends,
  // and what its ending frees (its cache of freed blocks) goes back with heap tops given back too.
  std::optional<AgentSnapshotExport> exported;
  std::optional<AllocatorTuning::GivingBackHeapTops> endingThread;
  runApart([&] {
    exported = services_.snapshots->exportProviderSnapshot(roots, generatedAt, changedPaths);
    endingThread.emplace();
    AllocatorTuning::releaseHeapTop();
  });
  endingThread.reset();
  return exported;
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
