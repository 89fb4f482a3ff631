#pragma once

#include <utility>
#include <vector>

#include "agent/index/IndexDiskEntry.h"

namespace kestrova {

// What reading one directory gave: its entries, or why there are none. A folder that is gone (or
// is no longer a directory) is `missing`; one that exists but cannot be opened is `unreadable`, and
// the reconciler leaves its rows alone. `rootAway`: the served folder it lies in no longer stands
// at its path (moved away, replaced, or never opened), so nothing below it can be read until that
// folder is held again; the reconciler leaves the rows alone and marks the served folder.
struct IndexListing {
  enum class Outcome { listed, missing, unreadable, rootAway };

  Outcome outcome = Outcome::listed;
  std::vector<IndexDiskEntry> entries;  // in directory order, unsorted; empty unless listed

  static IndexListing listed(std::vector<IndexDiskEntry> entries) { return {Outcome::listed, std::move(entries)}; }
  static IndexListing missing() { return {Outcome::missing, {}}; }
  static IndexListing unreadable() { return {Outcome::unreadable, {}}; }
  static IndexListing rootAway() { return {Outcome::rootAway, {}}; }

  friend bool operator==(const IndexListing&, const IndexListing&) = default;
};

}  // namespace kestrova
