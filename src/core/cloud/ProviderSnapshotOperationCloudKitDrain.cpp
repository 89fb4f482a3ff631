/*
 * Sends the journal's operations that lie past the checkpoint to the record store, then compares
 * the names it reports as saved with those sent. The checkpoint is written last, so a failure
 * leads to repeated work and not to skipped operations.
 */
#include "core/cloud/ProviderSnapshotOperationCloudKitDrain.h"

#include <algorithm>

#include "core/cloud/ProviderSnapshotOperationDrainError.h"

namespace kestrova {

ProviderSnapshotOperationCloudKitDrain::ProviderSnapshotOperationCloudKitDrain(
    CloudKitSnapshotDatabase& database, ProviderSnapshotOperationQueue queue,
    ProviderSnapshotOperationDrainCheckpointStore checkpointStore, DeviceID originDeviceID)
    : database_(database),
      queue_(std::move(queue)),
      checkpointStore_(std::move(checkpointStore)),
      originDeviceID_(std::move(originDeviceID)) {}

ProviderSnapshotOperationDrainResult ProviderSnapshotOperationCloudKitDrain::drain(Date now,
                                                                                   std::stop_token stop) const {
  const ProviderSnapshotOperationDrainCheckpoint loaded = checkpointStore_.load();
  std::vector<ProviderSnapshotSyncOperation> pending = queue_.readAll();
  // With a checkpoint at 5 and a journal of 4, 5, 7, 6, this leaves 7 and 6, which the sort below
  // puts in order.
  std::erase_if(pending, [&](const auto& operation) { return operation.sequence <= loaded.lastDrainedSequence; });
  if (pending.empty()) return {{}, {}, loaded};
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& left, const auto& right) { return left.sequence < right.sequence; });

  std::vector<CloudRecordPayload> payloads;
  payloads.reserve(pending.size());
  for (const auto& operation : pending) {
    payloads.push_back(mapper_.payload(operationEncoder_.operationRecord(operation, originDeviceID_)));
  }
  // Sorted as the saved names are, so the order of the store's answer does not matter.
  std::vector<std::string> expectedNames = sortedRecordNames(payloads);

  std::vector<std::string> savedNames = sortedRecordNames(database_.save(payloads, stop));
  payloads.clear();
  if (savedNames != expectedNames) {
    throw ProviderSnapshotOperationDrainError::partialSave(std::move(expectedNames), std::move(savedNames));
  }

  // After the sort the last operation has the highest sequence; it is read here, before pending is
  // moved into the result.
  ProviderSnapshotOperationDrainCheckpoint checkpoint = ProviderSnapshotOperationDrainCheckpoint::make(
      ProviderSnapshotOperationDrainCheckpoint::currentSchemaVersion, pending.back().sequence, now, savedNames);
  checkpointStore_.save(checkpoint);
  return {std::move(pending), std::move(savedNames), std::move(checkpoint)};
}

}  // namespace kestrova
