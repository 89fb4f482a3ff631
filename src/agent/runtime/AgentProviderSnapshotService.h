#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/runtime/AgentSnapshotService.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "core/snapshot/ProviderSnapshotScanResult.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "platform/files/FileStamp.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The snapshot road of the agent: each export scans the served roots into the snapshot folder
// (fully, or over the changed paths when a previous snapshot can be patched), writes
// provider-snapshot.json and the item identity file, primes the shared snapshot cache, appends the
// operations that lead from the previous snapshot to the new one to the operation journal and
// compacts the journal when it exceeds the configured policy. The whole export runs under
// ProviderSnapshotAccessCoordinator's lock.
//
// The journal and the document agree after a crash at any point: the operations of a scan are
// appended and flushed before the new document replaces the old, and the sidecar's committed
// sequence is raised only once the document is in place. Lines above it, found on the next
// export or compaction, are restated against the document on disk (duplicates, never losses).
//
// Before the journal is read for planning or compaction it is repaired, each repair logged under
// "operation-journal-repaired": a torn last line is cut off, a damaged sidecar replaced, lines
// that do not decode are set aside (every line is checked on the service's first use, the last
// one on every use), and a journal that ends below its committed sequence, or history without a
// usable document to plan from, starts a new lineage so that phones reset rather than miss
// changes. A document that exists but cannot be read is logged, naming the file, under
// "provider-snapshot-unreadable". Compaction keeps every operation the cloud drain has not
// delivered yet: with the drain off nothing is kept, with it on everything after the checkpoint's
// last drained sequence.
//
// Only one export runs at a time in the process: a second one that starts meanwhile fails with
// AgentError::snapshotScanInProgress ("Snapshot scan is already in progress"). After requestStop
// an export fails with ProviderSnapshotExportError::stopped() at its next entry, or before it
// writes anything (the planned operations included); one that has begun writing finishes its
// files (document, identities, journal) and then fails with stopped() too, leaving a due
// compaction, the cache's index of the new document and the status's counts to the next start.
class AgentProviderSnapshotService final : public AgentSnapshotService {
 public:
  AgentProviderSnapshotService(AgentConfiguration configuration, AgentLogLimiter& logger, const Clock& clock,
                               ProviderScanFileSystem fileManager = ProviderScanFileSystem::system());

  std::optional<AgentSnapshotExport> exportProviderSnapshot(
      const std::vector<std::string>& roots, Date generatedAt,
      const std::optional<std::vector<std::string>>& changedPaths) override;
  std::optional<ProviderSnapshotStatus> currentProviderSnapshot() override;
  std::optional<ProviderSnapshotSyncQueueStatus> readPreviousOperationQueue() override;
  std::optional<ProviderSnapshotSyncQueueStatus> compactJournalIfNeeded(Date now) override;
  std::shared_ptr<const IndexedProviderSnapshot> currentSnapshot() override;
  void requestStop() override { stop_.request_stop(); }

  // Nothing with the cloud drain off; else the drain checkpoint's last drained sequence (0 before
  // the first drain). Throws when the checkpoint cannot be read or decoded.
  std::optional<std::int64_t> journalRetentionFloor() const;

  // The cache over the snapshot folder; the LAN routes share this instance.
  const std::shared_ptr<ProviderSnapshotCache>& snapshotCache() const { return snapshotCache_; }

  // True for the state folder, the snapshot folder and the journal's folder, and for anything
  // inside them ("Agent2" beside "Agent" is not inside "Agent").
  bool isAgentOwnedPath(const std::string& path) const;

  // File items whose cached copy exists at the place the snapshot names for it (a path that would
  // leave `directory` does not count).
  static std::int64_t cachedFileCount(const ProviderSnapshot& snapshot, const std::filesystem::path& directory);

  // How often currentProviderSnapshot() had to look at every file item (a test and benchmark probe);
  // after an export that wrote a snapshot, none until the snapshot or the contents folder changes,
  // unless that folder changed within the two seconds before.
  std::uint64_t copyCensusCount() const;
  // How often a journal status read had to count the journal's lines from its start (the same).
  std::uint64_t wholeJournalCounts() const { return journalLineTally_->wholeCounts(); }

  // "snapshot skipped N items (<reason>=<count> ...): <path> [<reason>[: <detail>]], ... (+M more)",
  // or nothing when the snapshot skipped nothing or the same items as `previous` (null: none).
  static std::optional<std::string> skippedItemsLogMessage(const ProviderSnapshot& snapshot,
                                                           const ProviderSnapshot* previous,
                                                           std::size_t maximumPaths);

  // The summary of status.json's "lastScan": each given root is available when the snapshot lists it
  // and its folder opens for reading now (a folder away, or one made unreadable, keeps its record
  // in the snapshot).
  static FolderScanSummary summary(const ProviderSnapshot& snapshot, const std::vector<std::string>& roots,
                                   Date scannedAt);

 private:
  // Where the cached copies of a snapshot's file items are: those named inside "contents" (listed
  // once) and those named elsewhere (each looked up on its own).
  struct CopyCensus {
    std::int64_t presentInContents = 0;
    std::vector<std::filesystem::path> namedElsewhere;
  };
  // The census of the current snapshot, kept while that snapshot stays current and the contents
  // folder keeps its stamp (an entry added, removed or renamed there changes its times).
  struct RememberedCensus {
    std::shared_ptr<const IndexedProviderSnapshot> snapshot;
    std::optional<FileStamp> contentsStamp;
    CopyCensus census;
  };

  static CopyCensus copyCensus(const ProviderSnapshot& snapshot, const std::filesystem::path& directory);
  static std::int64_t countOf(const CopyCensus& census);
  ProviderSnapshotStatus status(const ProviderSnapshot& snapshot, std::int64_t cachedFiles) const;
  // The cached-copy count of `current`, from the remembered census when it still holds; a new
  // census is remembered for the next call. `statusRead`: counted by copyCensusCount() (the
  // export's own count, taken while it has just written the snapshot, is not).
  std::int64_t cachedFileCountOfCurrent(const std::shared_ptr<const IndexedProviderSnapshot>& current, bool statusRead);
  ProviderSnapshotOperationQueue operationQueue() const;
  // The document on disk as the cache holds it, shared, not copied; null when there is none or it
  // cannot be read (then logged, naming the file). Under the access lock.
  std::shared_ptr<const ProviderSnapshot> documentOnDisk() const;
  // The same without a copy of the document: the cache's own, or none.
  std::shared_ptr<const IndexedProviderSnapshot> cachedDocumentOnDisk() const;
  // The repairs listed above, then the journal brought in line with `onDisk` (none: no document).
  // Under the lock. Copies nothing unless a repair needs the document.
  void prepareJournal(const ProviderSnapshotOperationQueue& queue, const ProviderSnapshot* onDisk, Date now);
  // The compaction rule; the status after a compaction, nothing when none was due. Under the lock.
  std::optional<ProviderSnapshotSyncQueueStatus> compactWhenDue(const ProviderSnapshotOperationQueue& queue,
                                                                Date now) const;

  const AgentConfiguration configuration_;
  AgentLogLimiter& logger_;
  const Clock& clock_;
  const ProviderScanFileSystem fileManager_;
  const std::filesystem::path snapshotDirectory_;
  std::shared_ptr<ProviderSnapshotCache> snapshotCache_;
  // The journal's line count between ticks, so a status read counts only what was appended.
  const std::shared_ptr<ProviderSnapshotJournalLineTally> journalLineTally_;
  std::vector<std::string> ownedPaths_;
  bool everyJournalLineChecked_ = false;  // under the access lock
  mutable std::mutex censusLock_;
  std::optional<RememberedCensus> rememberedCensus_;  // under censusLock_
  std::uint64_t censusCount_ = 0;                     // under censusLock_
  std::stop_source stop_;  // heard by every export's scan
};

}  // namespace kestrova
