#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/AgentProviderScanStatus.h"
#include "agent/common/FolderScanSummary.h"
#include "agent/common/ProviderSnapshotStatus.h"
#include "core/snapshot/IndexedProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotSyncQueueStatus.h"

namespace kestrova {

// What one snapshot export hands back to the tick.
struct AgentSnapshotExport {
  FolderScanSummary summary;  // of the new snapshot over the roots given, at generatedAt
  ProviderSnapshotStatus status;
  std::optional<ProviderSnapshotSyncQueueStatus> operationQueue;
  AgentProviderScanStatus scan;  // becomes status.json's lastProviderScan
  // The snapshot written (or kept); the cloud upload reads it. Null from exporters that keep none.
  std::shared_ptr<const ProviderSnapshot> snapshot;
};

// The provider snapshot road as the tick drives it: the scan into provider-snapshot.json with its
// operation journal, and the journal's compaction. Every call takes the process-wide snapshot
// access lock itself; the runtime makes sure two exports never run at once.
class AgentSnapshotService {
 public:
  virtual ~AgentSnapshotService() = default;

  // Scans `roots` (all of them when `changedPaths` is absent, else only those paths), writes the
  // snapshot, appends the planned operations and compacts the journal when due. Nothing when the
  // export produced no result. Throws on any failure.
  virtual std::optional<AgentSnapshotExport> exportProviderSnapshot(
      const std::vector<std::string>& roots, Date generatedAt,
      const std::optional<std::vector<std::string>>& changedPaths) = 0;

  // The status of the snapshot already on disk, when one can be had without scanning.
  virtual std::optional<ProviderSnapshotStatus> currentProviderSnapshot() = 0;
  // The snapshot already on disk; null when there is none or it cannot be read. Never throws.
  virtual std::shared_ptr<const IndexedProviderSnapshot> currentSnapshot() { return nullptr; }
  // The journal's status; nothing when it cannot be read.
  virtual std::optional<ProviderSnapshotSyncQueueStatus> readPreviousOperationQueue() = 0;
  // Compacts the journal when it exceeds its policy and returns its new status; nothing when no
  // compaction was due. Throws on a journal or checkpoint failure.
  virtual std::optional<ProviderSnapshotSyncQueueStatus> compactJournalIfNeeded(Date now) = 0;

  // From any thread, never waiting (the stop signal's watcher calls it): the export running now,
  // and every later one, ends with ProviderSnapshotExportError::stopped() before it writes, leaving
  // the files as they were. Final.
  virtual void requestStop() {}
};

}  // namespace kestrova
