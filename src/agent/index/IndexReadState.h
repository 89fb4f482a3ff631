#pragma once

#include <cstdint>
#include <string>

#include "agent/index/IndexDatabase.h"
#include "core/records/Identifier.h"
#include "core/v3/V3Anchor.h"
#include "core/v3/V3FolderVersion.h"

namespace kestrova {

// The meta counters one read needs, taken on the read's own connection inside its transaction so
// that anchors, folder versions and cursors come from the same snapshot as the rows.
struct IndexReadState {
  std::string epoch;              // "epoch"; empty when absent
  std::int64_t highWater = 0;     // "high_water_seq"
  std::int64_t floorSeq = 0;      // "floor_seq"
  std::int64_t rootsVersion = 1;  // "roots_version"

  // Missing, empty or non-numeric counters take the defaults above; SQLite failures propagate.
  static IndexReadState read(IndexDatabase& database);

  // The snapshot's position: epoch and high water. A damaged meta table (no valid epoch, a
  // negative counter) throws V3Error(internalError) instead of building an invalid anchor.
  V3Anchor anchor() const;
  // A folder's version in this snapshot's epoch; V3Error(internalError, folderID) when the epoch or
  // `versionSeq` cannot form one.
  V3FolderVersion folderVersion(std::int64_t versionSeq, const ItemID& folderID) const;

  friend bool operator==(const IndexReadState&, const IndexReadState&) = default;
};

}  // namespace kestrova
