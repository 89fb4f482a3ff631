#pragma once

#include <utility>
#include <vector>

#include "agent/index/IndexDiskEntry.h"

namespace kestrova {

// What reading one directory gave: its entries, or why there are none. A folder that is gone (or
// is no longer a directory) is `missing`; one that exists but cannot be opened is `unreadable`; one
// that opened but whose reading failed part-way (an entry read, or the examination of an entry that
// is still there, failed) is `cutShort`. Neither of the last two says anything about what the
// folder holds: the reconciler leaves its rows alone and lists it again later. `rootAway`: the
// served folder it lies in no longer stands at its path (moved away, replaced, or never opened), so
// nothing below it can be read until that folder is held again; the reconciler leaves the rows
// alone and marks the served folder.
struct IndexListing {
  enum class Outcome { listed, missing, unreadable, cutShort, rootAway };

  Outcome outcome = Outcome::listed;
  std::vector<IndexDiskEntry> entries;  // in directory order, unsorted; empty unless listed
  int error = 0;                        // the failed call's errno, for unreadable and cutShort; else 0

  static IndexListing listed(std::vector<IndexDiskEntry> entries) { return {Outcome::listed, std::move(entries), 0}; }
  static IndexListing missing() { return {Outcome::missing, {}, 0}; }
  static IndexListing unreadable(int error) { return {Outcome::unreadable, {}, error}; }
  static IndexListing cutShort(int error) { return {Outcome::cutShort, {}, error}; }
  static IndexListing rootAway() { return {Outcome::rootAway, {}, 0}; }

  // Whether the folder could not be read this time although it is there: its listing is owed.
  bool failed() const { return outcome == Outcome::unreadable || outcome == Outcome::cutShort; }

  friend bool operator==(const IndexListing&, const IndexListing&) = default;
};

}  // namespace kestrova
