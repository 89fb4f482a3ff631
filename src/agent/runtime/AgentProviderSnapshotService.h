#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/runtime/AgentLogLimiter.h"
#include "agent/runtime/AgentSnapshotService.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The snapshot road of the agent: each export scans the served roots into the snapshot folder
// (fully, or over the changed paths when a previous snapshot can be patched), writes
// provider-snapshot.json and the item identity file, and primes the shared snapshot cache. The
// whole export runs under ProviderSnapshotAccessCoordinator's lock.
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
  // The operation journal is not kept by this service yet: both answer nothing.
  std::optional<ProviderSnapshotSyncQueueStatus> readPreviousOperationQueue() override;
  std::optional<ProviderSnapshotSyncQueueStatus> compactJournalIfNeeded(Date now) override;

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

  const AgentConfiguration configuration_;
  AgentLogLimiter& logger_;
  const Clock& clock_;
  const ProviderScanFileSystem fileManager_;
  const std::filesystem::path snapshotDirectory_;
  std::shared_ptr<ProviderSnapshotCache> snapshotCache_;
  std::vector<std::string> ownedPaths_;
};

}  // namespace kestrova
