/*
 * Declares the value that carries the drain's progress into a status report, with its JSON
 * conversions. The checkpoint store fills it, and it does not follow later drains.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The cloud drain's checkpoint as status.json's drain block reports it.
struct ProviderSnapshotOperationDrainStatus {
  // Set even when the checkpoint file does not exist yet, as that case loads as the initial
  // checkpoint.
  std::string checkpointPath;
  std::int64_t lastDrainedSequence = 0;
  // Also 0 when there is no journal file.
  std::int64_t pendingOperationCount = 0;  // queued operations after lastDrainedSequence
  std::optional<Date> lastDrainedAt;

  friend bool operator==(const ProviderSnapshotOperationDrainStatus&,
                         const ProviderSnapshotOperationDrainStatus&) = default;
};

JsonValue encodeJson(const ProviderSnapshotOperationDrainStatus& status, const JsonFormat& format);
ProviderSnapshotOperationDrainStatus decodeJson(const JsonReader& reader,
                                                JsonTag<ProviderSnapshotOperationDrainStatus>);

}  // namespace kestrova
