#pragma once

#include <filesystem>
#include <memory>

#include "core/cloud/ProviderSnapshotOperationDrainCheckpoint.h"
#include "core/cloud/ProviderSnapshotOperationDrainPendingTally.h"
#include "core/cloud/ProviderSnapshotOperationDrainStatus.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"

namespace kestrova {

// Reads and writes the drain checkpoint file (normally cloudkit-drain-checkpoint.json in the state
// folder): one JSON object, pretty-printed, keys sorted, dates as ISO-8601 text. Holds no state
// apart from the pending tally it may share with other stores over the same journal.
//
// Errors: std::system_error for file failures, JsonError naming the file for one that does not
// decode. A damaged file is never touched, so the drain and the journal's compaction keep failing
// on it until someone looks.
class ProviderSnapshotOperationDrainCheckpointStore {
 public:
  // With a `pendingTally` (kept by the caller for the journal across stores) status() decodes only
  // the journal lines appended since its last call; without one it decodes the pending lines.
  explicit ProviderSnapshotOperationDrainCheckpointStore(
      std::filesystem::path checkpointURL,
      std::shared_ptr<ProviderSnapshotOperationDrainPendingTally> pendingTally = nullptr);

  const std::filesystem::path& checkpointURL() const { return checkpointURL_; }

  // The file's checkpoint; with no file, the initial one (version 1, sequence 0, no date, no
  // names), and nothing is written.
  ProviderSnapshotOperationDrainCheckpoint load() const;

  // Creates the folder (with its parents) when missing and replaces the file atomically, so a
  // reader sees the old checkpoint or the new one.
  void save(const ProviderSnapshotOperationDrainCheckpoint& checkpoint) const;

  // The checkpoint and how many of the queue's operations lie after it: the lines after the last
  // one at or below the checkpoint, as the drain takes them (see the pending tally). Reads the
  // checkpoint file and only the journal's pending or newly appended lines.
  ProviderSnapshotOperationDrainStatus status(const ProviderSnapshotOperationQueue& queue) const;

 private:
  std::filesystem::path checkpointURL_;
  std::shared_ptr<ProviderSnapshotOperationDrainPendingTally> pendingTally_;
};

}  // namespace kestrova
