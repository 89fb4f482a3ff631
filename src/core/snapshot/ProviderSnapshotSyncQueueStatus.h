#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// A summary of the operation journal and its sidecar, as ProviderSnapshotOperationQueue::status()
// computes it. pendingOperationCount counts every line still in the journal, drained or not.
struct ProviderSnapshotSyncQueueStatus {
  std::string path;
  std::int64_t pendingOperationCount = 0;
  std::int64_t lastSequence = 0;              // the greater of the floor and the last line's sequence
  std::optional<Date> lastEnqueuedAt;         // createdAt of the last line
  std::optional<std::string> journalEpoch;    // absent without a sidecar
  std::optional<std::int64_t> floorSequence;  // absent without a sidecar
  std::optional<std::int64_t> byteCount;      // always present when computed by status()

  friend bool operator==(const ProviderSnapshotSyncQueueStatus&, const ProviderSnapshotSyncQueueStatus&) = default;
};

// JSON: keys are the field names; absent optionals are left out. Dates follow the embedding
// document's format.
JsonValue encodeJson(const ProviderSnapshotSyncQueueStatus& status, const JsonFormat& format);
ProviderSnapshotSyncQueueStatus decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotSyncQueueStatus>);

}  // namespace kestrova
