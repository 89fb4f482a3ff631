#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/runtime/AgentSnapshotService.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "core/snapshot/ProviderSnapshotScanResult.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The snapshot road of the agent: each export scans the served roots into the snapshot folder
// (fully, or over the changed paths when a previous snapshot can be patched), writes
// provider-snapshot.json and the item identity file, primes the shared snapshot cache, appends the
// operations that lead from the previous snapshot to the new one to the operation journal and
// compacts the journal when it exceeds the configured policy. The whole export runs under
// ProviderSnapshotAccessCoordinator's lock.
//
// Before the journal is read for planning or compaction, a torn last line or a damaged sidecar is
// repaired (logged under "operation-journal-repaired"), so one crash mid-append never wedges it.
// Compaction keeps every operation the cloud drain has not delivered yet: with the drain off
// nothing is kept, with it on everything after the checkpoint's last drained sequence.
//
// Only one export runs at a time in the process: a second one that starts meanwhile fails with
// AgentError::snapshotScanInProgress ("Snapshot scan is already in progress").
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

  // "snapshot skipped N items (<reason>=<count> ...): <path> [<reason>[: <detail>]], ... (+M more)",
  // or nothing when the snapshot skipped nothing or the same items as `previous`.
  static std::optional<std::string> skippedItemsLogMessage(const ProviderSnapshot& snapshot,
                                                           const std::optional<ProviderSnapshot>& previous,
                                                           std::size_t maximumPaths);

  // The summary of status.json's "lastScan": each given root is available when the snapshot lists it.
  static FolderScanSummary summary(const ProviderSnapshot& snapshot, const std::vector<std::string>& roots,
                                   Date scannedAt);

 private:
  ProviderSnapshotStatus status(const ProviderSnapshot& snapshot) const;
  ProviderSnapshotOperationQueue operationQueue() const;
  // Plans and appends what led from `result.previousSnapshot` to `result.snapshot` when the scan
  // wrote one, then compacts when due; the journal's status afterwards. Under the access lock.
  ProviderSnapshotSyncQueueStatus recordOperations(const ProviderSnapshotScanResult& result, Date generatedAt) const;
  // The compaction rule; the status after a compaction, nothing when none was due. Under the lock.
  std::optional<ProviderSnapshotSyncQueueStatus> compactWhenDue(const ProviderSnapshotOperationQueue& queue,
                                                                Date now) const;

  const AgentConfiguration configuration_;
  AgentLogLimiter& logger_;
  const Clock& clock_;
  const ProviderScanFileSystem fileManager_;
  const std::filesystem::path snapshotDirectory_;
  std::shared_ptr<ProviderSnapshotCache> snapshotCache_;
  std::vector<std::string> ownedPaths_;
};

}  // namespace kestrova
