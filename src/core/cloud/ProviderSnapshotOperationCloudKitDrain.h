#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/CloudKitSnapshotDatabase.h"
#include "core/cloud/ProviderSnapshotOperationCloudKitEncoder.h"
#include "core/cloud/ProviderSnapshotOperationDrainCheckpointStore.h"
#include "core/records/Identifier.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"

namespace kestrova {

struct ProviderSnapshotOperationDrainResult {
  std::vector<ProviderSnapshotSyncOperation> drainedOperations;  // ascending sequence
  std::vector<std::string> savedRecordNames;                     // ascending
  ProviderSnapshotOperationDrainCheckpoint checkpoint;           // after the drain

  friend bool operator==(const ProviderSnapshotOperationDrainResult&,
                         const ProviderSnapshotOperationDrainResult&) = default;
};

// Copies the operation journal into the record store as Operation records, remembering in the
// checkpoint how far it got. One drain sends every operation after the checkpoint in one save;
// the checkpoint moves only after the store confirmed every record, and only past them. A drain
// that fails at any step leaves the checkpoint as it was, so the next one sends the same
// operations again under the same record names (saving is idempotent by name).
//
// Reads the journal without its lock: an append racing the read is picked up by the next drain.
// One drain at a time per checkpoint file (the agent's tick guarantees it).
class ProviderSnapshotOperationCloudKitDrain {
 public:
  // `database` must outlive the drain.
  ProviderSnapshotOperationCloudKitDrain(CloudKitSnapshotDatabase& database, ProviderSnapshotOperationQueue queue,
                                         ProviderSnapshotOperationDrainCheckpointStore checkpointStore,
                                         DeviceID originDeviceID);

  // Nothing pending: no store call, no checkpoint write, the loaded checkpoint returned. Throws the
  // checkpoint's or the journal's read error, ProviderSnapshotOperationDrainError (an operation no
  // record can hold, or a partial save), the store's error, or the checkpoint write's error (the
  // records are saved by then). `stop` reaches only the store's save.
  ProviderSnapshotOperationDrainResult drain(Date now, std::stop_token stop = {}) const;

  ProviderSnapshotOperationDrainStatus status() const { return checkpointStore_.status(queue_); }

 private:
  CloudKitSnapshotDatabase& database_;
  ProviderSnapshotOperationQueue queue_;
  ProviderSnapshotOperationDrainCheckpointStore checkpointStore_;
  DeviceID originDeviceID_;
  CloudKitRecordMapper mapper_;
  ProviderSnapshotOperationCloudKitEncoder operationEncoder_;
};

}  // namespace kestrova
