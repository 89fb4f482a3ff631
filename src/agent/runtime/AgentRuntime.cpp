#include "agent/runtime/AgentRuntime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "agent/common/AgentDuration.h"
#include "agent/runtime/AgentLanAPIService.h"
#include "agent/runtime/AgentRelayBridgeService.h"
#include "agent/files/UploadLockTable.h"
#include "agent/v3/V3ItemWriter.h"
#include "agent/v3/V3RouteDispatcher.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedTemporaryName.h"
#include "platform/process/AllocatorTuning.h"

namespace kestrova {
namespace {

// A folder the runtime creates is private: a home folder is often world-readable on Linux.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr double kSystemRecheckIntervalSeconds = 5;

}  // namespace

AgentRuntimeServices AgentRuntime::withLanAPI(AgentRuntimeServices services) {
  if (services.lan || !configuration_.lanAPIEnabled) return services;
  AgentLanAPIServiceInputs inputs;
  inputs.selectedRoots = [this] { return selectedRoots(); };
  inputs.activeRoots = [this] { return currentActiveSelectedRoots(); };
  inputs.rootAccessStatuses = [this] { return rootAccessStatuses(); };
  inputs.runtimeStatus = [this] {
    LanAPIRuntimeStatus status;
    status.power = powerState_.status(clock_.now(), idleSleepController_->status());
    status.upnp = upnpStatus();
    status.relay = relayRuntimeStatus();
    return status;
  };
  // As for a root found swapped: a tick soon holds the roots again and lets the index follow them.
  inputs.lookAtRootAgain = [this](const std::filesystem::path& root) {
    rootReturnWatch_.lookFor(root.string());
    wakeup_.recordFileEvents({root.string()}, false);
  };
  inputs.relayCredentials = [this]() -> std::optional<DirectRelayCredentials> {
    if (!services_.relay) return std::nullopt;
    return services_.relay->relayCredentials();
  };
  // Held without owning it: the service is dropped before the monitor (see the destructor).
  inputs.diskSpaceMonitor = std::shared_ptr<AgentDiskSpaceMonitor>(std::shared_ptr<void>(), &diskMonitor_);
  // One lock table for every upload staged in the uploads folder, path-based or V3, whichever index
  // is attached.
  inputs.uploadLocks = std::make_shared<UploadLockTable>();
  inputs.makeV3Dispatcher = [uploadLocks = inputs.uploadLocks, clock = &clock_, logger = &logger_](
                                std::shared_ptr<AgentItemIndex> index, const std::filesystem::path& uploadsDirectory) {
    auto writes = std::make_shared<V3ItemWriter>(V3ItemWriterOptions{
        .index = index,
        .uploadsDirectory = uploadsDirectory,
        .uploadLocks = uploadLocks,
        .clock = clock,
        .log = [logger, clock](const std::string& line, std::string_view key) { logger->log(line, key, clock->now()); }});
    return std::make_shared<V3RouteDispatcher>(std::move(index), uploadsDirectory, std::move(writes));
  };
  services.lan = std::make_shared<AgentLanAPIService>(configuration_, logger_, clock_, std::move(inputs));
  return services;
}

AgentRuntimeServices AgentRuntime::withRelay(AgentRuntimeServices services, AgentRelayRevocationRecovery recovery) {
  if (services.relay || !configuration_.relayBridgeEnabled) return services;
  AgentRelayBridgeService::Environment environment;
  environment.recovery = std::move(recovery);
  services.relay = std::make_shared<AgentRelayBridgeService>(configuration_, logger_, clock_, std::move(environment));
  return services;
}

AgentRuntime::AgentRuntime(AgentConfiguration configuration, AgentLogLimiter& logger,
                           AgentRuntimeEnvironment environment)
    : configuration_(std::move(configuration)),
      logger_(logger),
      clock_(environment.clock ? *environment.clock : SystemClock::shared()),
      processIdentifier_(environment.processIdentifier != 0 ? environment.processIdentifier : ::getpid()),
      fileEventMonitors_(environment.fileEventMonitors
                             ? std::move(environment.fileEventMonitors)
                             // The stand-in is process-wide and never destroyed: held without owning it.
                             : std::shared_ptr<AgentFileEventMonitorFactory>(
                                   std::shared_ptr<void>(), &AgentFileEventMonitorFactory::unavailable())),
      bookmarks_(environment.bookmarks ? std::move(environment.bookmarks) : AgentRootBookmarks::system()),
      services_(withLanAPI(withRelay(std::move(environment.services), std::move(environment.relayRecovery)))),
      rootAccessManager_(bookmarks_,
                         [this](const std::string& line, std::string_view key) { logger_.log(line, key, clock_.now()); }),
      startedAt_(clock_.now()),
      wakeup_(clock_),
      diskMonitor_(configuration_.stateDirectory, configuration_.diskLowThresholdBytes,
                   environment.freeBytesProvider ? 0 : kSystemRecheckIntervalSeconds, logger_,
                   std::move(environment.freeBytesProvider)),
      powerState_(startedAt_),
      idleSleepController_(environment.idleSleepController
                               ? std::move(environment.idleSleepController)
                               : AgentIdleSleepController::unavailable(configuration_.preventIdleSleep)),
      releaseFreeMemory_(environment.releaseFreeMemory ? std::move(environment.releaseFreeMemory)
                                                       : std::function<void()>(AllocatorTuning::releaseFreeMemory)),
      recoveryQueue_(environment.recoveryQueue
                         ? std::move(environment.recoveryQueue)
                         : SerialQueue::withThread("com.norrit.tovrel.agent.wake-recovery",
                                                   SerialQueue::WhenDropped::discardPendingWork,
                                                   [this](const std::string& line) {
                                                     logger_.log(line, "wake-recovery-failed", clock_.now());
                                                   })),
      loginManager_(std::move(environment.loginManager)),
      networkPathMonitor_(std::move(environment.networkPathMonitor)),
      announceStart_(std::move(environment.announceStart)) {
  RootDirectories::shared().onSwapped([this](const std::string& folder) {
    logger_.log("root " + folder + " no longer leads to the folder being served; refusing it until it is checked again",
                "root-swapped", clock_.now());
    // A tick soon looks at the roots again, so the status reports the root as the check finds it;
    // a folder away for now is held again as soon as it is back, whatever the tick is doing then.
    rootReturnWatch_.lookFor(folder);
    wakeup_.recordFileEvents({folder}, false);
  });
}

AgentRuntime::~AgentRuntime() {
  // The LAN server's threads call back into the runtime (status, snapshot refresh), and wake and
  // network recovery call into the server: stop the callers of each side before the server goes,
  // and the server before the runtime's own fields.
  RootDirectories::shared().onSwapped({});
  rootReturnWatch_.stop();
  systemPowerObserver_.reset();
  networkPathObserver_.reset();
  recoveryQueue_.reset();
  if (rootResolution_.joinable()) rootResolution_.join();
  services_.lan.reset();
  // The snapshot service holds nothing unwritten, only the cache of the document on disk: in an
  // ending process it is kept reachable until the end, and its blocks are never freed one by one.
  ExitMemory::leave(services_.snapshots);
}

void AgentRuntime::prepareStateDirectory() {
  // Every tick after the first finds both folders there: one stat each, on paths made once.
  for (const std::filesystem::path* folder : {&configuration_.stateDirectory, &rootsFolder_}) {
    struct stat info {};
    if (::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      FolderMaker::createWithParents(*folder, kPrivateFolderMode);
    }
  }
  removeOrphanedTemporaryFilesIfDue();
}

namespace {
// Older than any write of ours takes, so a write still running in another process is left alone.
constexpr std::chrono::minutes orphanAge{10};
}  // namespace

void AgentRuntime::removeOrphanedTemporaryFilesIfDue() {
  const Date now = clock_.now();
  // Either way round: a clock set back must not stop the sweeps.
  if (lastOrphanSweepAt_ &&
      std::abs(dates::secondsSince1970(now) - dates::secondsSince1970(*lastOrphanSweepAt_)) < double(orphanAge.count() * 60)) {
    return;
  }
  lastOrphanSweepAt_ = now;
  removeOrphanedTemporaryFiles();
}

void AgentRuntime::removeOrphanedTemporaryFiles() {
  const auto cutoff = std::filesystem::file_time_type::clock::now() - orphanAge;
  const auto snapshot = configuration_.providerSnapshotDirectoryOrDefault();
  std::vector<std::filesystem::path> folders = {configuration_.stateDirectory, snapshot, snapshot / "contents",
                                                configuration_.syncOperationQueueFileOrDefault().parent_path(),
                                                configuration_.itemIdentityStateFileOrDefault().parent_path()};
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += AtomicFile::removeOrphans(folder, cutoff).size();
  removeOrphanedServedTemporaries(RootDirectories::shared().heldFolders(), false);
  if (removed > 0) {
    logger_.log("removed " + std::to_string(removed) + " temporary files left by interrupted writes",
                "temporary-files-removed", clock_.now());
  }
}

std::size_t AgentRuntime::removeOrphanedServedTemporaries(const std::vector<std::string>& roots, bool wholeRoots) {
  // File times are the system's, whatever clock the runtime was given.
  const auto cutoff = std::chrono::system_clock::now() - orphanAge;
  std::vector<AgentServedTemporarySweeper::Root> held;
  for (const auto& folder : roots) {
    const auto located = RootDirectories::shared().locate(folder);
    // Not held itself: an outer root serving its path is swept as itself.
    if (!located || !located->relative.empty()) continue;
    held.push_back({folder, located->root});
  }
  return servedSweeps_.sweep(held, wholeRoots, cutoff);
}

void AgentRuntime::startServices(bool deferRootAccess) {
  prepareStateDirectory();
  diskMonitor_.refresh(clock_.now());
  idleSleepController_->reevaluate(clock_.now());
  if (services_.lan) {
    services_.lan->installSnapshotRefresh([this] { return refreshProviderSnapshotForLanAPI(); });
    services_.lan->start(deferRootAccess);
  }
  // With deferred access the roots resolve in the background; otherwise the first tick does it.
  if (deferRootAccess) startRootResolutionIfNeeded();
  if (services_.relay) services_.relay->start();
  if (services_.lan) services_.lan->requestPortMappingMaintenance("start", true);
}

void AgentRuntime::run(std::stop_token stop) {
  prepareStateDirectory();
  bool deferRootAccess = false;
  if (configuration_.deferInitialScan && previousProviderSnapshot(readPreviousStatus())) {
    startServices(true);
    std::lock_guard guard(scanTimestampLock_);
    lastScanAt_ = clock_.now();
    deferRootAccess = true;
  } else {
    startServices(false);
  }
  startSystemObservers();
  if (!rootReturnWatch_.start()) {
    logger_.log("cannot start the watch for returning root folders; the next tick holds them again",
                "root-watch-failed", clock_.now());
  }
  if (announceStart_) announceStart_(startBannerFacts());

  const auto heartbeat = durationOfSeconds(configuration_.heartbeatInterval);
  const auto quiet = durationOfSeconds(configuration_.fileEventDebounce);
  const auto maximumDelay =
      durationOfSeconds(std::max(5 * configuration_.fileEventDebounce, kShortestQuietCeilingSeconds));

  // The index's crawl runs on its own queue and would otherwise hear of the stop only when the
  // LAN service goes, after the rest of the shutdown; a snapshot export under way would run to its
  // end first.
  const std::stop_callback wakeOnStop(stop, [this] {
    stopping_.store(true);
    if (services_.snapshots) services_.snapshots->requestStop();
    if (services_.lan) services_.lan->requestIndexStop();
    wakeup_.wake();
  });
  if (stop.stop_requested()) return;
  // The first tick sets the watches before its scan too: set by the loop after it, they would
  // leave a change made while that scan ran to the next full scan.
  fileEventsFollowed_ = true;
  tick(false, takeFileEvents(), deferRootAccess);
  while (!stop.stop_requested()) {
    refreshFileEventMonitor(currentActiveSelectedRoots());
    waitForEventOrReturnedRoot(heartbeat, stop);
    if (stop.stop_requested()) break;
    wakeup_.waitForQuietPeriod(quiet, maximumDelay, stop);
    if (stop.stop_requested()) break;
    try {
      tick(false, takeFileEvents(), deferRootAccess);
    } catch (const std::exception& failure) {
      logger_.log(std::string("tick failed: ") + failure.what(), "tick-failed", clock_.now());
    }
  }
}

void AgentRuntime::waitForEventOrReturnedRoot(std::chrono::microseconds heartbeat, const std::stop_token& stop) {
  constexpr std::chrono::microseconds recheck = std::chrono::seconds(1);
  const std::vector<std::string> missing = rootFolders_.absent();
  // A root the last tick could not hold although its folder was there at its look (back between
  // the hold and the look): refused until held again, and no event of its own comes to ask for it.
  std::vector<std::string> unheld;
  const std::vector<std::string> held = RootDirectories::shared().heldFolders();
  for (const auto& root : rootFolders_.present()) {
    if (!std::binary_search(held.begin(), held.end(), root)) unheld.push_back(root);
  }
  if ((missing.empty() && unheld.empty()) || heartbeat <= recheck) {
    wakeup_.waitForEvent(heartbeat);
    return;
  }
  // Counted in slices rather than by the clock, which tests may hold still.
  for (auto waited = std::chrono::microseconds::zero(); waited < heartbeat && !stop.stop_requested(); waited += recheck) {
    wakeup_.waitForEvent(std::min(recheck, heartbeat - waited));
    if (wakeup_.state().pendingFileEvent) return;
    // Looked at apart, all at once: a root missing for its disk does not answer holds no one.
    const RootFolderPresence::Looks looks = RootFolderPresence::foldersWithin(missing, kRootLookPatience);
    for (const auto& root : missing) {
      const auto& found = looks.at(root);
      if (found && *found) {
        wakeup_.recordFileEvents({root}, false);
        return;
      }
    }
    // Only once it opens, as the hold opens it: an unreadable folder, or a link put where a folder
    // was, would otherwise bring a tick every second.
    const std::vector<PathShape::Opened> opened = RootDirectories::shared().openAllAlongShape(unheld);
    for (std::size_t at = 0; at < unheld.size(); ++at) {
      if (opened[at].opened()) {
        wakeup_.recordFileEvents({unheld[at]}, false);
        return;
      }
    }
  }
}

void AgentRuntime::refreshFileEventMonitor(const std::vector<std::string>& activeRoots) {
  fileEventsFollowed_ = true;
  if (!configuration_.fileEventsEnabled) {
    fileEventMonitor_.reset();
    monitoredRootPaths_.clear();
    fileEventMonitorError_ = "disabled";
    return;
  }
  std::vector<std::string> paths;
  // Looked at apart, all at once: a root whose disk does not answer stays as it was (watched or
  // not) until it does, rather than holding the loop.
  const RootFolderPresence::Looks looks = RootFolderPresence::foldersWithin(activeRoots, kRootLookPatience);
  for (const auto& root : activeRoots) {
    const auto& folder = looks.at(root);
    if (!folder) {
      if (std::binary_search(monitoredRootPaths_.begin(), monitoredRootPaths_.end(), root)) paths.push_back(root);
    } else if (*folder) {
      paths.push_back(root);
    } else {
      rootReturnWatch_.lookFor(root);  // no watch tells of its return
    }
  }
  std::sort(paths.begin(), paths.end());
  if (paths == monitoredRootPaths_ && !lostRootIsBack()) return;

  fileEventMonitor_.reset();
  monitoredRootPaths_.clear();
  if (paths.empty()) {
    fileEventMonitorError_.reset();
    return;
  }
  try {
    auto monitor = fileEventMonitors_->make(paths, configuration_.fileEventLatency, wakeup_);
    monitor->start();
    fileEventMonitor_ = std::move(monitor);
    monitoredRootPaths_ = std::move(paths);
    fileEventMonitorError_.reset();
  } catch (const std::exception& failure) {
    // Left without a monitor and with no watched paths, so the next turn tries again.
    fileEventMonitorError_ = failure.what();
  }
}

bool AgentRuntime::lostRootIsBack() const {
  if (!fileEventMonitor_) return false;
  const std::vector<std::string> lost = fileEventMonitor_->lostRoots();
  return std::any_of(lost.begin(), lost.end(), [](const std::string& root) {
    const auto folder = RootFolderPresence::folderWithin(root, root, kRootLookPatience);
    return folder && *folder;
  });
}

std::optional<AgentFileEventBatch> AgentRuntime::takeFileEvents() {
  std::optional<AgentFileEventBatch> batch = wakeup_.consumeFileEvents();
  if (fileEventMonitor_ && fileEventMonitor_->watchLimitMessage()) {
    // Folders past the limit change unseen, so only a full scan on each heartbeat catches them.
    batch = AgentFileEventBatch{{}, true};
  }
  return batch;
}

std::optional<Date> AgentRuntime::lastScanAt() const {
  std::lock_guard guard(scanTimestampLock_);
  return lastScanAt_;
}

}  // namespace kestrova
