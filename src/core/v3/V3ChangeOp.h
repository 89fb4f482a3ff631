#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// What one change-log entry records. The index's change journal keeps the operation as its position
// in this list, so the order never changes.
enum class V3ChangeOp {
  created = 0,
  updated = 1,        // content or attributes, including a rename inside the same folder
  moved = 2,          // to another folder, possibly with a new name
  deleted = 3,        // a deleted folder is one entry, not one per descendant
  folderChanged = 4,  // a burst under one folder folded into one entry; the receiver re-lists it
};

template <>
struct WireEnumTraits<V3ChangeOp> {
  static constexpr std::string_view name = "V3ChangeOp";
  static constexpr std::array<std::pair<V3ChangeOp, std::string_view>, 5> cases{{
      {V3ChangeOp::created, "created"},
      {V3ChangeOp::updated, "updated"},
      {V3ChangeOp::moved, "moved"},
      {V3ChangeOp::deleted, "deleted"},
      {V3ChangeOp::folderChanged, "folderChanged"},
  }};
};

}  // namespace kestrova
