#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// How far the cloud operation drain has delivered the operation journal: every operation up to
// lastDrainedSequence is in the record store. The journal's compaction keeps everything after it.
struct ProviderSnapshotOperationDrainCheckpoint {
  static constexpr std::int64_t currentSchemaVersion = 1;

  std::int64_t schemaVersion = currentSchemaVersion;  // any version is read; 1 is written
  std::int64_t lastDrainedSequence = 0;               // 0 before the first drain
  std::optional<Date> lastDrainedAt;
  std::vector<std::string> lastSavedRecordNames;  // what the last save confirmed, ascending when made here

  // The checkpoint of a drain: names sorted ascending (plain byte order). Throws
  // std::invalid_argument for a negative sequence.
  static ProviderSnapshotOperationDrainCheckpoint make(std::int64_t schemaVersion, std::int64_t lastDrainedSequence,
                                                       std::optional<Date> lastDrainedAt,
                                                       std::vector<std::string> lastSavedRecordNames);

  friend bool operator==(const ProviderSnapshotOperationDrainCheckpoint&,
                         const ProviderSnapshotOperationDrainCheckpoint&) = default;
};

// JSON keys are the field names; "lastDrainedAt" is left out when absent. Reading keeps the file's
// name order and version, but refuses (JsonError) a missing, non-integer or negative sequence: a
// damaged checkpoint must stop whoever relies on it instead of reading as "nothing drained".
JsonValue encodeJson(const ProviderSnapshotOperationDrainCheckpoint& checkpoint, const JsonFormat& format);
ProviderSnapshotOperationDrainCheckpoint decodeJson(const JsonReader& reader,
                                                    JsonTag<ProviderSnapshotOperationDrainCheckpoint>);

}  // namespace kestrova
