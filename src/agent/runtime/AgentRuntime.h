#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/monitors/AgentNetworkPathObserver.h"
#include "agent/monitors/AgentPowerEvent.h"
#include "agent/monitors/AgentSystemPowerObserver.h"
#include "core/cloud/AgentCloudKitDrainStatus.h"
#include "core/cloud/AgentCloudKitSnapshotUploadStatus.h"
#include "core/cloud/ProviderSnapshotOperationDrainPendingTally.h"
#include "agent/runtime/AgentBanner.h"
#include "agent/runtime/AgentConfiguration.h"
#include "agent/monitors/AgentDiskSpaceMonitor.h"
#include "agent/monitors/AgentFileEventMonitor.h"
#include "agent/monitors/RootFolderPresence.h"
#include "agent/monitors/AgentIdleSleepController.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/runtime/AgentPowerStateTracker.h"
#include "agent/runtime/AgentRoleModes.h"
#include "agent/runtime/AgentRootBookmarks.h"
#include "agent/runtime/AgentRootReturnWatch.h"
#include "agent/relay/AgentRelayRevocationRecovery.h"
#include "agent/runtime/AgentRuntimeServices.h"
#include "agent/runtime/AgentServedTemporarySweeper.h"
#include "agent/runtime/AgentSnapshotExportRun.h"
#include "agent/runtime/AgentStatusWriter.h"
#include "agent/common/AgentStatus.h"
#include "agent/common/AgentWakeup.h"
#include "agent/runtime/SelectedRootAccessManager.h"
#include "agent/common/SerialQueue.h"
#include "platform/process/ExitMemory.h"
#include "platform/time/Clock.h"

namespace kestrova {

// What the runtime takes from the world besides its configuration. Every member has a production
// default; tests replace them.
struct AgentRuntimeEnvironment {
  const Clock* clock = nullptr;  // null: the system clock; every wait of the runtime is made on it
  std::int64_t processIdentifier = 0;  // 0: this process
  std::unique_ptr<AgentIdleSleepController> idleSleepController;  // null: the unavailable stand-in
  // Empty: the volume's free space, measured at most every 5 s by readers other than the tick.
  // Given: used as is, and every reading measures.
  AgentDiskSpaceMonitor::FreeBytesProvider freeBytesProvider;
  // Shared with every look through a bookmark, which may outlive the runtime; null: the process's.
  std::shared_ptr<AgentRootBookmarks> bookmarks;
  std::shared_ptr<AgentFileEventMonitorFactory> fileEventMonitors;  // null: the unavailable stand-in
  // Sleep and wake notifications; empty: none, and "power-observer-failed" is logged at start.
  AgentSystemPowerObserver::Connector loginManager;
  // Network path updates; empty: none, and "network-path-unavailable" is logged at start.
  AgentNetworkPathObserver::MonitorStarter networkPathMonitor;
  std::unique_ptr<SerialQueue> recoveryQueue;  // null: a thread of the runtime's own
  // Given to the relay bridge the runtime builds when services.relay is empty and the relay bridge
  // is enabled; empty: a revoked bridge token is only logged.
  AgentRelayRevocationRecovery relayRecovery;
  AgentRuntimeServices services;
  // Called once by runForever when the services have started, with what the start banner shows;
  // empty: no banner.
  std::function<void(const AgentBannerFacts&)> announceStart;
  // Gives the system back the pages of freed blocks, after work that freed much; empty:
  // AllocatorTuning::releaseFreeMemory.
  std::function<void()> releaseFreeMemory;
};

// The agent role's one long-lived object. Construction only builds objects in memory; the file
// system, services and monitors are touched by the run sequence and the tick.
//
// run: prepare the state folder, start the services, tick once (its watches set before its scan),
// then loop: follow the served folders with the file-event monitor, wait for an event or the
// heartbeat, let events settle, tick with what was collected. A failed tick is logged
// ("tick-failed") and the loop goes on.
// once: one forced tick, no service started.
//
// The tick, in order: state folder, disk, idle sleep, listener revalidation, relay maintenance,
// port mapping ("hourly"), index tick, roots (followRootFolders), scan decision and scan, journal compaction (only
// without a journal status from the export and with the disk not low), CloudKit upload and drain
// statuses, then status.json (atomically) and, with the disk not low, heartbeat.jsonl.
//
// System events (started by run after the services, never in once mode): sleep records the power
// state and writes power-state.json before the system may sleep; wake records the wake, has the
// index catch up, then (on the recovery queue) probes and rebinds the listeners, queues the paths
// that changed during sleep (or a full scan) and reconnects the relay bridge. A network path
// change is logged and, 2 s later, recovered the same way without the catch-up, followed by port
// mapping maintenance and a relay reconnect; further changes meanwhile are absorbed by that one
// recheck. A facility this machine lacks switches its feature off, logged once under its own key.
//
// The tick fails only when the state folder cannot be prepared. An unreadable roots.json keeps the
// roots served so far and shows in status.json's rootAccess and in the log ("roots-file-failed");
// an unreadable status.json counts as no previous scan and is logged ("status-read-failed").
class AgentRuntime final : public AgentRoleModes {
 public:
  static constexpr double kScanBackoffSeconds = 60;
  // How long the loop waits for one look at a served root's folder (RootFolderPresence::folderWithin).
  static constexpr std::chrono::milliseconds kRootLookPatience{250};
  static constexpr double kShortestQuietCeilingSeconds = 10;
  // Most exports end within this, and the tick that started one tells of it at once.
  static constexpr std::chrono::milliseconds kExportPatience{500};

  AgentRuntime(AgentConfiguration configuration, AgentLogLimiter& logger, AgentRuntimeEnvironment environment = {});
  ~AgentRuntime() override;  // waits for the background root resolution
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // AgentRoleModes.
  void runForever(std::stop_token stop) override { run(stop); }
  // The once mode has nothing else to do: its tick waits for its export whatever the disks do.
  void tickOnce() override {
    exportPatience_ = std::chrono::milliseconds::max();
    tick(true, std::nullopt, false);
  }
  // Records the folder of "--authorize-root-path" at the head of roots.json and prints the
  // receipt. Without that option it throws AgentError::rootAuthorizationRequiresAppKit (this role
  // has no folder picker; the tray has); a missing folder, a file or a folder this user cannot read
  // gives invalidValue("--authorize-root-path") with the reason.
  void authorizeRoot(std::ostream& standardOutput) override;
  void leaveMemoryToProcessEnd() override { ExitMemory::leaveFromNowOn(); }

  // The service loop. A stop request ends the waits between ticks at once; a tick already running
  // is finished first. Returns without a tick when `stop` is requested before the first one.
  void run(std::stop_token stop);
  // What the start banner shows: roots with the item counts of the snapshot on disk, listeners,
  // the certificate pin (writing lan-api-certificate.pem into the state folder when the HTTPS
  // identity opens). Never throws.
  AgentBannerFacts startBannerFacts();

  // Both folders 0700 when created; then the orphan sweep when it is due (at start, then at most
  // once per orphan age: every tick calls this).
  void prepareStateDirectory();
  // Removes the temporary files of atomic writes that a crash cut short (they can be as large as
  // the biggest document or copied file) from the folders the agent writes to, logged once; in
  // the served folders, the uploads' and creations' temporaries (ServedTemporaryName) anywhere
  // below each held root.
  void removeOrphanedTemporaryFiles();
  // The served-folder half of the sweep, for `roots` (held root paths): each root's on a worker of
  // its own (AgentServedTemporarySweeper), which logs what it removed as it ends; returns at once,
  // with the number of sweeps started. `wholeRoots` walks each root (its first sweep in this run);
  // otherwise only the folders where an earlier sweep left temporaries too young to take.
  std::size_t removeOrphanedServedTemporaries(const std::vector<std::string>& roots, bool wholeRoots);
  // Waits at most `patience` for the served folders' sweeps under way; whether they all ended.
  bool waitForServedSweeps(std::chrono::milliseconds patience) const { return servedSweeps_.waitUntilIdle(patience); }
  // The sweep above for the roots served for the first time in this run.
  void sweepNewlyServedRoots(const std::vector<std::string>& roots);
  // The sweep above at most once per orphan age. A file only counts as an orphan ten minutes after
  // it was last written, so a sweep on every tick finds nothing new yet lists the contents folder
  // (one file per cached copy) each time.
  void removeOrphanedTemporaryFilesIfDue();
  void startServices(bool deferRootAccess);
  void tick(bool forceScan, std::optional<AgentFileEventBatch> fileEvents, bool deferRootAccess);
  // Builds the monitor afresh when the existing folders among `activeRoots` are not those it
  // watches, or a root it lost (moved, removed, unmounted) leads to a folder again: that folder,
  // and whatever was made in it while it was away, has no watch of the old monitor's. The watch
  // walk runs on the caller's thread. A root whose folder is missing is handed to the return watch.
  void refreshFileEventMonitor(const std::vector<std::string>& activeRoots);
  // Waits for a file event or the heartbeat. A served root whose folder the last tick found missing
  // has no watch: it is looked for every second meanwhile, and its return counts as an event; so
  // does the folder of a root the last tick found there but could not hold, once it opens.
  void waitForEventOrReturnedRoot(std::chrono::microseconds heartbeat, const std::stop_token& stop);
  // The pending batch for the next tick; a full-scan request on every call while the monitor
  // reports that the watch limit leaves folders unwatched.
  std::optional<AgentFileEventBatch> takeFileEvents();

  // System events; see the class comment. None of them throws.
  void startSystemObservers();
  // `recoverSynchronously`: run the wake recovery in place and return its status, instead of
  // queueing it on the recovery queue (as the observer does).
  std::optional<AgentWakeRecoveryStatus> handlePowerEvent(AgentPowerEvent event, Date at, bool recoverSynchronously);
  void handleNetworkPathChange(const std::string& pathSignature);
  void persistPowerState(Date now);  // nothing while the disk is low
  AgentWakeRecoveryStatus performWakeRecovery(const std::string& trigger);

  // The LAN server's snapshot refresh: re-reads the roots, runs a full export at once and answers
  // the new snapshot's status (nothing without a snapshot road). Throws the roots file's error, or
  // AgentError::snapshotScanInProgress while another scan runs, or the export's error.
  std::optional<ProviderSnapshotStatus> refreshProviderSnapshotForLanAPI();

  // Roots: the command-line folders, then roots.json's entries, activated. Throws when roots.json
  // cannot be read or decoded.
  std::vector<std::string> selectedRoots();
  void setActiveSelectedRoots(const std::vector<std::string>& roots);
  // The services as given, plus the LAN API service when the configuration enables it and none
  // was given.
  AgentRuntimeServices withLanAPI(AgentRuntimeServices services);
  AgentRuntimeServices withRelay(AgentRuntimeServices services, AgentRelayRevocationRecovery recovery);
  void startRootResolutionIfNeeded();  // at most once per process
  std::vector<std::string> currentActiveSelectedRoots() const;
  bool rootResolutionIsCompleted() const;
  void writeAuthorizedRoot(SelectedRootEntry entry);

  // Status builders.
  // status.json replaced with `text`, the encoded `status`, which the next tick's read then needs
  // not decode; heartbeat.jsonl gets the same bytes appended.
  void write(AgentStatus status, std::string text);
  void appendJournal(std::string_view text);
  FileEventMonitorStatus fileEventStatus() const;
  std::vector<SelectedRootAccessStatus> rootAccessStatuses() const;
  std::optional<AgentLanAPIStatus> lanAPIStatus() const;
  std::optional<DirectRelayOriginBridgeStatus> relayBridgeStatus() const;
  // The port mapper's status for the v2 status document; without a mapper, "enabled" false and,
  // when mapping was asked for, the reason there is none.
  AgentUPnPStatus upnpStatus() const;
  // The "relay" block of the LAN status documents: the relay service's own account, else
  // configured but "relay bridge not started" while the relay bridge is enabled, else not configured.
  AgentRelayStatus relayRuntimeStatus() const;
  std::string syncBackendDescription() const;
  AgentCloudKitSnapshotUploadStatus runCloudKitSnapshotUploadIfNeeded(
      const std::optional<AgentSnapshotExport>& exported) const;
  AgentCloudKitDrainStatus runCloudKitDrainIfNeeded(Date now) const;

  AgentWakeup& wakeup() { return wakeup_; }
  AgentDiskSpaceMonitor& diskMonitor() { return diskMonitor_; }
  AgentPowerStateTracker& powerState() { return powerState_; }
  Date startedAt() const { return startedAt_; }
  std::optional<Date> lastScanAt() const;
  // A snapshot export is under way (on its own thread; see AgentSnapshotExportRun).
  bool snapshotExportUnderWay() const { return exportRun_.running(); }

 private:
  // Starts the export of `roots` on its own thread (AgentSnapshotExportRun); false while another is
  // under way or its outcome is not taken yet.
  bool startExport(const std::vector<std::string>& roots, AgentSnapshotExportRun::Request request,
                   const std::optional<std::vector<std::string>>& changedPaths);
  // Takes in the ended export's outcome, if any, with the effects a tick that ran it to its end
  // has: `lastScan` and `exported` set, the scan times, or the failure's back-off and log line, its
  // file events handed back. False when it was stopped: the agent is going away.
  bool takeInEndedExport(FolderScanSummary& lastScan, std::optional<AgentSnapshotExport>& exported);
  // Keeps `batch` for the scan after the export under way (the tick only).
  void holdForNextExport(const std::optional<AgentFileEventBatch>& batch);
  std::vector<std::string> rootsForTick(bool deferRootAccess);
  // The return watch's work: the roots activated and held again (logged, "root-held-again") and a
  // full scan asked for; a failure is logged ("root-hold-failed") and left to the next tick.
  // Nothing while a deferred resolution has not ended.
  void holdRootsAgain();
  // Whether the monitor lost a root (AgentFileEventMonitor::lostRoots) that leads to a folder now.
  bool lostRootIsBack() const;
  // A served root's folder that vanished, came back or was replaced, or a change of the root list:
  // logged, with a full scan asked for on top of what is pending (so nothing pending is dropped),
  // allowed even when no root is left so the snapshot lets go of the old ones. The tick then
  // follows the roots with the file-event monitor before its scan, built afresh for a folder that
  // came back (its watch went with the old one).
  void followRootFolders(const RootFolderPresence::Changes& changes, std::optional<AgentFileEventBatch>& fileEvents);
  // status.json of the previous tick; nothing when it is missing or does not decode (logged). Read
  // every time; decoded only when its bytes are not those of the record last written or decoded.
  // The reference holds until the next call or status write.
  const std::optional<AgentStatus>& readPreviousStatus();
  // The snapshot on disk: the snapshot service's, else the previous status document's.
  std::optional<ProviderSnapshotStatus> previousProviderSnapshot(const std::optional<AgentStatus>& previousStatus);
  static void handBack(AgentWakeup& wakeup, const std::optional<AgentFileEventBatch>& batch);
  void reconnectRelayBridge(std::string_view reason);
  // The served roots with a call on their disk under way too long (ServedDiskCalls::notAnswering),
  // told in `status`: among lastScan's unavailableRoots (not its available ones), and as the error
  // "not_answering" of their rootAccess entry when it has no other. Logged once as a root stops
  // answering and once as it answers again; `scanFresh`: lastScan comes from an export just taken
  // in, not from the last status (whose summary this told in before, and gives back). The tick only.
  void tellRootsNotAnswering(AgentStatus& status, bool scanFresh);
  // Writes status.json and, unless the disk is low, appends the heartbeat; a failure is logged and
  // carried in the next record written. Takes the record over.
  void writeStatusFiles(AgentStatus&& status, bool diskLow, Date now);

  const AgentConfiguration configuration_;
  AgentLogLimiter& logger_;
  const Clock& clock_;
  const std::int64_t processIdentifier_;
  const std::shared_ptr<AgentFileEventMonitorFactory> fileEventMonitors_;
  const std::shared_ptr<AgentRootBookmarks> bookmarks_;
  AgentRuntimeServices services_;  // the LAN service is dropped first on destruction
  SelectedRootAccessManager rootAccessManager_;
  const Date startedAt_;

  mutable std::mutex scanTimestampLock_;  // guards the two fields below
  std::optional<Date> lastScanAt_;
  std::optional<AgentProviderScanStatus> lastProviderScan_;

  AgentWakeup wakeup_;
  // The monitor fields are touched only by the loop and the tick, on one thread.
  std::unique_ptr<AgentFileEventMonitor> fileEventMonitor_;
  std::vector<std::string> monitoredRootPaths_;
  std::optional<std::string> fileEventMonitorError_;
  bool fileEventsFollowed_ = false;  // the run loop follows events (from its first tick on)
  RootFolderPresence rootFolders_;  // the tick only: the roots' folders at the last resolved tick
  std::optional<Date> lastOrphanSweepAt_;  // the loop's thread only

  // The tick's files, on paths made once, and what it last knew of status.json, kept so that an
  // idle tick neither makes paths anew nor decodes the record it wrote itself: the idle agent's
  // heap is left with the scan's free blocks, and every allocation walks them. The tick only.
  const std::filesystem::path rootsFolder_ = configuration_.rootsFile.parent_path();
  AgentStatusWriter statusWriter_{configuration_.stateDirectory};
  std::string statusRead_;       // status.json's bytes as last read
  std::string statusKnownText_;  // the bytes of statusKnown_, as written or as read
  std::optional<AgentStatus> statusKnown_;

  // The tick only: how long a tick waits for the export it started before it goes on without it
  // (without bound in once mode), and the file events that came while an export was under way.
  std::chrono::milliseconds exportPatience_ = kExportPatience;
  std::optional<AgentFileEventBatch> waitingForExport_;

  mutable std::mutex rootResolutionStateLock_;  // guards the fields below
  bool rootResolutionStarted_ = false;
  bool rootResolutionCompleted_ = false;
  std::optional<std::string> rootResolutionError_;
  std::vector<std::string> activeSelectedRoots_;
  std::set<std::string> sweptServedRoots_;  // served roots whose temporaries were swept this run
  std::optional<std::string> rootsFileError_;  // the last tick could not read roots.json

  // Reports through the logger: declared after it, and its reports end as it goes.
  AgentServedTemporarySweeper servedSweeps_{[this](const std::string& root, std::size_t removed) {
    if (removed == 0) return;
    logger_.log("removed " + std::to_string(removed) + " temporary files left by interrupted writes in " + root,
                "temporary-files-removed " + root, clock_.now());
  }};

  AgentDiskSpaceMonitor diskMonitor_;
  AgentPowerStateTracker powerState_;
  std::unique_ptr<AgentIdleSleepController> idleSleepController_;
  std::optional<Date> scanBackoffUntil_;  // the tick only
  const std::function<void()> releaseFreeMemory_;
  // The tick only: the index's count of finished work (AgentIndexWork::ended) when the tick last
  // gave pages back with none of that work running.
  std::uint64_t indexWorkReleased_ = 0;
  std::optional<std::string> statusWriteError_;  // the tick only: the last failed status write
  // The tick only: the roots the last status told as not answering, each with whether its lastScan
  // listed it available before.
  std::map<std::string, bool> toldNotAnswering_;
  // The drain's pending count across ticks: each tick's status reads only the journal's new lines.
  const std::shared_ptr<ProviderSnapshotOperationDrainPendingTally> drainPendingTally_ =
      std::make_shared<ProviderSnapshotOperationDrainPendingTally>();

  // Declared after everything recovery work and observer callbacks use: the observers stop first,
  // then the queue finishes its running item and drops the rest.
  std::unique_ptr<SerialQueue> recoveryQueue_;
  std::mutex networkChangeLock_;  // guards the flag below
  bool networkRecheckScheduled_ = false;
  const AgentSystemPowerObserver::Connector loginManager_;
  const AgentNetworkPathObserver::MonitorStarter networkPathMonitor_;
  const std::function<void(const AgentBannerFacts&)> announceStart_;
  std::unique_ptr<AgentSystemPowerObserver> systemPowerObserver_;
  std::unique_ptr<AgentNetworkPathObserver> networkPathObserver_;

  // Held by whoever activates and holds the roots (the tick, the deferred resolution, the return
  // watch), so that two of them never hold different lists in turn.
  std::mutex rootHoldLock_;
  // Holds the roots again as soon as a folder gone from under one is back; stopped first on
  // destruction.
  AgentRootReturnWatch rootReturnWatch_{[this] { holdRootsAgain(); }, std::chrono::milliseconds(250)};

  // After the wakeup its exports wake on ending: it goes first, and no wake comes after.
  AgentSnapshotExportRun exportRun_;
  std::atomic<bool> stopping_{false};  // a stop was requested: a refresh waits no longer

  std::jthread rootResolution_;  // last: joined before the fields it uses go away
};

}  // namespace kestrova
