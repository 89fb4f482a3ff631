#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/ItemKind.h"
#include "core/records/OperationType.h"
#include "core/records/SyncGeneration.h"
#include "platform/json/JsonFormat.h"
#include "platform/time/Date.h"

namespace kestrova {

// sync-operations.jsonl and its sidecar: compact, keys sorted, "/" written as "\/", dates as
// ISO-8601 whole seconds in UTC (a fraction is cut off on the way through).
inline JsonFormat operationJournalFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = false;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

// One line of the operation journal: a numbered change of one item. The planner fills it with the
// item as the new snapshot has it (as the previous one had it, for a delete); the journal stores it
// as given. Planned lines have sequence >= 1, a non-empty name and size >= 0; decoding checks none
// of these, so a damaged line reads back unchanged.
struct ProviderSnapshotSyncOperation {
  std::int64_t sequence = 0;
  ItemID itemID;
  RootID rootID;
  std::optional<ItemID> parentID;
  std::string name;
  ItemKind kind = ItemKind::file;
  OperationType type = OperationType::create;
  SyncGeneration baseGeneration;
  SyncGeneration newGeneration;
  std::optional<std::string> previousContentHash;
  std::optional<std::string> contentHash;
  std::int64_t size = 0;
  Date modifiedAt;
  Date createdAt;  // the planning time of the whole batch

  friend bool operator==(const ProviderSnapshotSyncOperation&, const ProviderSnapshotSyncOperation&) = default;
};

// JSON: keys are the field names; "parentID", "previousContentHash" and "contentHash" are left out
// when absent (a null reads as absent too); every other key is required.
JsonValue encodeJson(const ProviderSnapshotSyncOperation& operation, const JsonFormat& format);
ProviderSnapshotSyncOperation decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotSyncOperation>);

}  // namespace kestrova
