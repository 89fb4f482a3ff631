/*
 * Describes a deletion as a plain value compared field by field, with its JSON encoding and
 * decoding declared beside it.
 */
#pragma once

#include <optional>

#include "core/records/Identifier.h"
#include "core/records/SyncGeneration.h"
#include "platform/time/Date.h"

namespace kestrova {

// The trace of one deleted item.
struct TombstoneRecord {
  ItemID itemID;
  std::optional<ItemID> parentID;  // the folder it was deleted from
  SyncGeneration deletedGeneration;
  Date deletedAt;
  DeviceID originDeviceID;

  // Declaring this constructor leaves the struct without a default one, so a decoder needs all
  // five values before it can build a record.
  TombstoneRecord(ItemID itemID, std::optional<ItemID> parentID, SyncGeneration deletedGeneration, Date deletedAt,
                  DeviceID originDeviceID);
  friend bool operator==(const TombstoneRecord&, const TombstoneRecord&) = default;
};

JsonValue encodeJson(const TombstoneRecord& record, const JsonFormat& format);
TombstoneRecord decodeJson(const JsonReader& reader, JsonTag<TombstoneRecord>);

}  // namespace kestrova
