/*
 * Declares the record of a conflict, holding the generations of both sides, with its JSON
 * conversions.
 */
#pragma once

#include <string>

#include "core/records/Identifier.h"
#include "core/records/SyncGeneration.h"
#include "platform/time/Date.h"

namespace kestrova {

// One recorded conflict on an item.
struct ConflictRecord {
  ItemID itemID;
  SyncGeneration winnerGeneration;
  SyncGeneration loserGeneration;
  std::string reason;  // not empty; free text
  Date createdAt;

  // Precondition: the reason is not empty. Decoding checks this itself before it calls the
  // constructor.
  ConflictRecord(ItemID itemID, SyncGeneration winnerGeneration, SyncGeneration loserGeneration, std::string reason,
                 Date createdAt);
  friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

JsonValue encodeJson(const ConflictRecord& record, const JsonFormat& format);
ConflictRecord decodeJson(const JsonReader& reader, JsonTag<ConflictRecord>);

}  // namespace kestrova
