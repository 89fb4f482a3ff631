#pragma once

#include <cstdint>
#include <string>

#include "agent/index/IndexDatabase.h"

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

  friend bool operator==(const IndexReadState&, const IndexReadState&) = default;
};

}  // namespace kestrova
