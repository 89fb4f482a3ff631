#pragma once

#include <utility>
#include <vector>

#include "agent/index/IndexDiskEntry.h"

namespace kestrova {

// What reading one directory gave: its entries, or why there are none. A folder that is gone (or
// is no longer a directory) is `missing`; one that exists but cannot be opened is `unreadable`, and
// the reconciler leaves its rows alone.
struct IndexListing {
  enum class Outcome { listed, missing, unreadable };

  Outcome outcome = Outcome::listed;
  std::vector<IndexDiskEntry> entries;  // in directory order, unsorted; empty unless listed

  static IndexListing listed(std::vector<IndexDiskEntry> entries) { return {Outcome::listed, std::move(entries)}; }
  static IndexListing missing() { return {Outcome::missing, {}}; }
  static IndexListing unreadable() { return {Outcome::unreadable, {}}; }

  friend bool operator==(const IndexListing&, const IndexListing&) = default;
};

}  // namespace kestrova
