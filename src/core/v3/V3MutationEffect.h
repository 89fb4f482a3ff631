#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/Identifier.h"
#include "core/v3/V3ChangeOp.h"
#include "core/v3/V3FolderVersionStep.h"
#include "core/v3/V3ItemRecord.h"

namespace kestrova {

// What a mutation made through the protocol did: the one change-log entry it wrote (op, itemID,
// seq), the item's record afterwards (absent for a deletion) and one step for each folder whose
// version moved. Stored as given: steps are not sorted, merged or checked, and their order counts
// in equality.
//
// Producers keep: create answers created with the new record; a content replacement or a rename in
// place answers updated with one step for the parent; a move answers moved with steps for the old
// and the new parent; a delete answers deleted, no item, one step for the parent. Consecutive
// steps of one folder chain (the second's before is the first's after).
struct V3MutationEffect {
  V3ChangeOp op = V3ChangeOp::created;
  ItemID itemID;
  std::int64_t seq = 0;
  std::optional<V3ItemRecord> item;
  std::vector<V3FolderVersionStep> folders;  // always written, [] when empty

  friend bool operator==(const V3MutationEffect&, const V3MutationEffect&) = default;
};

JsonValue encodeJson(const V3MutationEffect& effect, const JsonFormat& format);
// Required: op, itemID, seq and folders (also when it would be empty); item absent when missing or
// null.
V3MutationEffect decodeJson(const JsonReader& reader, JsonTag<V3MutationEffect>);

}  // namespace kestrova
