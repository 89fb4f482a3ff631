#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/ItemKind.h"
#include "core/records/SyncGeneration.h"
#include "core/records/SyncState.h"
#include "platform/time/Date.h"

namespace kestrova {

// One item (file, folder or package) of a root.
struct ItemRecord {
  ItemID itemID;
  RootID rootID;
  std::optional<ItemID> parentID;  // absent for a root's top item
  std::string name;                // not empty
  ItemKind kind;
  SyncGeneration generation;
  SyncGeneration contentVersion;
  std::optional<std::string> contentHash;
  std::int64_t size;  // not negative
  Date modifiedAt;
  std::optional<Date> deletedAt;  // absent while the item exists
  SyncGeneration baseVersion;
  DeviceID deviceLastWriter;
  SyncState syncState;

  ItemRecord(ItemID itemID, RootID rootID, std::optional<ItemID> parentID, std::string name, ItemKind kind,
             SyncGeneration generation, SyncGeneration contentVersion, std::optional<std::string> contentHash,
             std::int64_t size, Date modifiedAt, std::optional<Date> deletedAt, SyncGeneration baseVersion,
             DeviceID deviceLastWriter, SyncState syncState);
  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

JsonValue encodeJson(const ItemRecord& record, const JsonFormat& format);
ItemRecord decodeJson(const JsonReader& reader, JsonTag<ItemRecord>);

}  // namespace kestrova
