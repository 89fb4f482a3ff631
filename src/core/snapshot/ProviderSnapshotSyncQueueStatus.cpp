/*
 * Converts the queue summary to and from a JSON object, with matching keys on both sides. The path
 * and two counters are required, while the other four values may be missing.
 */
#include "core/snapshot/ProviderSnapshotSyncQueueStatus.h"

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// A status computed without a sidecar has no journalEpoch or floorSequence, and its object then
// lacks both keys.
JsonValue encodeJson(const ProviderSnapshotSyncQueueStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("path", status.path)
      .add("pendingOperationCount", status.pendingOperationCount)
      .add("lastSequence", status.lastSequence)
      .addIfPresent("lastEnqueuedAt", status.lastEnqueuedAt)
      .addIfPresent("journalEpoch", status.journalEpoch)
      .addIfPresent("floorSequence", status.floorSequence)
      .addIfPresent("byteCount", status.byteCount)
      .build();
}

// Fields are assigned by name, so their order here is free. The optional ones read as absent when
// their key is missing, which is how encodeJson leaves them out.
ProviderSnapshotSyncQueueStatus decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotSyncQueueStatus>) {
  ProviderSnapshotSyncQueueStatus status;
  status.path = reader.decode<std::string>("path");
  status.pendingOperationCount = reader.decode<std::int64_t>("pendingOperationCount");
  status.lastSequence = reader.decode<std::int64_t>("lastSequence");
  status.lastEnqueuedAt = reader.decodeIfPresent<Date>("lastEnqueuedAt");
  status.journalEpoch = reader.decodeIfPresent<std::string>("journalEpoch");
  status.floorSequence = reader.decodeIfPresent<std::int64_t>("floorSequence");
  status.byteCount = reader.decodeIfPresent<std::int64_t>("byteCount");
  return status;
}

}  // namespace kestrova
