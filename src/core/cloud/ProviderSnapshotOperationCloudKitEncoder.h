#pragma once

#include "core/records/OperationRecord.h"
#include "core/snapshot/ProviderSnapshotSyncOperation.h"

namespace kestrova {

// Turns one journal operation into the Operation record the drain saves. Stateless.
class ProviderSnapshotOperationCloudKitEncoder {
 public:
  // The record's identifier is operationID(); its payload is the whole operation as compact JSON
  // with sorted keys and ISO-8601 dates, the only place its root, parent, name, kind, hashes, size
  // and time travel. Throws ProviderSnapshotOperationDrainError(invalidOperation) for an operation
  // with a negative sequence or a new generation below its base (only a damaged journal holds one).
  OperationRecord operationRecord(const ProviderSnapshotSyncOperation& operation, const DeviceID& originDeviceID) const;

  // "provider-op-<origin>-<sequence>", the origin unchanged: the same operation always addresses the
  // same record, so sending it again overwrites instead of duplicating.
  OperationID operationID(const ProviderSnapshotSyncOperation& operation, const DeviceID& originDeviceID) const;
};

}  // namespace kestrova
