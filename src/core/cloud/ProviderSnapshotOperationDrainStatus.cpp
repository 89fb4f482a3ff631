/*
 * Writes the drain status as a JSON object and reads it back under the same keys. A status without
 * a drain date survives the round trip, because that key may be missing.
 */
#include "core/cloud/ProviderSnapshotOperationDrainStatus.h"

namespace kestrova {

JsonValue encodeJson(const ProviderSnapshotOperationDrainStatus& status, const JsonFormat& format) {
  // Dates take the style of the given format, so the reader must use the same one.
  return JsonObjectBuilder(format)
      .add("checkpointPath", status.checkpointPath)
      .add("lastDrainedSequence", status.lastDrainedSequence)
      .add("pendingOperationCount", status.pendingOperationCount)
      .addIfPresent("lastDrainedAt", status.lastDrainedAt)
      .build();
}

ProviderSnapshotOperationDrainStatus decodeJson(const JsonReader& reader,
                                                JsonTag<ProviderSnapshotOperationDrainStatus>) {
  ProviderSnapshotOperationDrainStatus status;
  // Read as required keys despite the struct's defaults, so a missing count is not mistaken for 0.
  status.checkpointPath = reader.decode<std::string>("checkpointPath");
  status.lastDrainedSequence = reader.decode<std::int64_t>("lastDrainedSequence");
  status.pendingOperationCount = reader.decode<std::int64_t>("pendingOperationCount");
  status.lastDrainedAt = reader.decodeIfPresent<Date>("lastDrainedAt");
  return status;
}

}  // namespace kestrova
