#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// A summary of the operation journal and its sidecar (status.json's "operationQueue").
// `pendingOperationCount` counts every line still in the journal, drained or not.
struct ProviderSnapshotSyncQueueStatus {
  std::string path;
  std::int64_t pendingOperationCount = 0;
  std::int64_t lastSequence = 0;
  std::optional<Date> lastEnqueuedAt;
  std::optional<std::string> journalEpoch;
  std::optional<std::int64_t> floorSequence;
  std::optional<std::int64_t> byteCount;

  friend bool operator==(const ProviderSnapshotSyncQueueStatus&, const ProviderSnapshotSyncQueueStatus&) = default;
};

JsonValue encodeJson(const ProviderSnapshotSyncQueueStatus& status, const JsonFormat& format);
ProviderSnapshotSyncQueueStatus decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotSyncQueueStatus>);

}  // namespace kestrova
