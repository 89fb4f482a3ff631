#pragma once

#include <cstdint>
#include <optional>

#include "core/records/Identifier.h"
#include "core/v3/V3ChangeOp.h"

namespace kestrova {

// One journal record a listing commit will write once the chunk's rows are in place.
struct IndexPendingRecord {
  V3ChangeOp op = V3ChangeOp::created;
  ItemID itemID;
  std::optional<std::int64_t> rowID;                // none for deleted
  std::optional<std::int64_t> parentRowID;          // the folder now holding the item (deleted: that held it)
  std::optional<std::int64_t> previousParentRowID;  // moved: the folder it left

  friend bool operator==(const IndexPendingRecord&, const IndexPendingRecord&) = default;
};

}  // namespace kestrova
