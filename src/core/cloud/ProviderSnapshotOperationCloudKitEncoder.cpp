/*
 * Maps a journal operation and the device it came from to one OperationRecord. operationRecord
 * checks the operation first, then takes the identifier from operationID and stores the JSON text
 * as payload bytes beside the fields the record carries directly.
 */
#include "core/cloud/ProviderSnapshotOperationCloudKitEncoder.h"

#include <string>

#include "core/cloud/ProviderSnapshotOperationDrainError.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

// The fixed key order gives equal operations equal payload bytes.
JsonFormat payloadFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = false;
  format.sortedKeys = true;
  return format;
}

}  // namespace

OperationRecord ProviderSnapshotOperationCloudKitEncoder::operationRecord(const ProviderSnapshotSyncOperation& operation,
                                                                          const DeviceID& originDeviceID) const {
  // Equal generations pass: base 4 with new 4 is accepted, base 4 with new 3 throws. Sequence 0 is
  // allowed, -1 is not.
  if (operation.sequence < 0 || operation.newGeneration < operation.baseGeneration) {
    throw ProviderSnapshotOperationDrainError::invalidOperation(operation.sequence);
  }
  return OperationRecord(operationID(operation, originDeviceID), operation.itemID, operation.type,
                         operation.baseGeneration, operation.newGeneration, originDeviceID, operation.sequence,
                         bytesOf(Json::encode(operation, payloadFormat())), operation.createdAt);
}

OperationID ProviderSnapshotOperationCloudKitEncoder::operationID(const ProviderSnapshotSyncOperation& operation,
                                                                  const DeviceID& originDeviceID) const {
  return OperationID("provider-op-" + originDeviceID.rawValue() + "-" + std::to_string(operation.sequence));
}

}  // namespace kestrova
