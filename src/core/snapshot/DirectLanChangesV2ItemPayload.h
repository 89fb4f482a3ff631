#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/snapshot/ProviderItemSnapshot.h"
#include "core/snapshot/ProviderSnapshotSyncOperation.h"

namespace kestrova {

// One item of a change-feed body. The generation travels as a bare number. kind, syncState and
// operationType are plain strings: any text decodes, only the writer keeps to the known values.
struct DirectLanChangesV2ItemPayload {
  std::string itemID;
  std::optional<std::string> parentID;
  std::string rootID;
  std::string name;
  std::string kind;
  std::int64_t size = 0;
  Date modifiedAt;
  std::optional<std::string> contentHash;
  std::int64_t generation = 0;
  std::optional<Date> deletedAt;
  std::optional<std::string> syncState;
  std::int64_t sequence = 0;
  std::string operationType;

  // A bootstrap entry: the item as the snapshot has it, its sync state always present.
  static DirectLanChangesV2ItemPayload from(const ProviderItemSnapshot& item, std::int64_t sequence,
                                            std::string operationType);
  // A journal entry: generation is the line's newGeneration; no sync state, no deletion time.
  static DirectLanChangesV2ItemPayload from(const ProviderSnapshotSyncOperation& operation);

  friend bool operator==(const DirectLanChangesV2ItemPayload&, const DirectLanChangesV2ItemPayload&) = default;
};

// JSON: keys are the field names; "parentID", "contentHash", "deletedAt" and "syncState" left out
// when absent (null reads as absent); every other key required.
JsonValue encodeJson(const DirectLanChangesV2ItemPayload& item, const JsonFormat& format);
DirectLanChangesV2ItemPayload decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesV2ItemPayload>);

}  // namespace kestrova
