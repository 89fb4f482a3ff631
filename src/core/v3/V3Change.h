#pragma once

#include <cstdint>
#include <optional>

#include "core/records/Identifier.h"
#include "core/v3/V3ChangeOp.h"
#include "core/v3/V3ItemRecord.h"

namespace kestrova {

// One entry of the agent's change log, as the changes route hands it out. Build it with designated
// initializers; parentID, previousParentID and item may be left out and are then absent.
struct V3Change {
  V3ChangeOp op = V3ChangeOp::created;
  ItemID itemID;  // for folderChanged, the folder
  std::int64_t seq = 0;
  std::optional<ItemID> parentID;          // for a move, the new parent
  std::optional<ItemID> previousParentID;  // on a moved entry, the parent before the move
  std::optional<V3ItemRecord> item;        // the record after the change; absent on deleted

  friend bool operator==(const V3Change&, const V3Change&) = default;
};

JsonValue encodeJson(const V3Change& change, const JsonFormat& format);
// Required: op, itemID, seq; the others are absent when missing or null.
V3Change decodeJson(const JsonReader& reader, JsonTag<V3Change>);

}  // namespace kestrova
