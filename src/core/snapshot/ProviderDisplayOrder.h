#pragma once

#include <functional>
#include <vector>

#include "core/records/ItemRecord.h"
#include "core/snapshot/ProviderItemSnapshot.h"

namespace kestrova {

// The order in which a snapshot keeps its items, a stable sort by:
//   1. parent ID text in code-point order of its NFC form, an absent parent counting as the empty
//      text: root items first, then items grouped by parent (by ID, not as a tree);
//   2. under one parent, folders and packages before files (a folder and a package are ordered by
//      name, as if they were of one kind);
//   3. within a group, names in the order of UnicodeCollator (case ignored, digits by value).
// Items that tie on all three keep their relative order.
class ProviderDisplayOrder {
 public:
  static std::vector<ProviderItemSnapshot> sortedForProviderDisplay(std::vector<ProviderItemSnapshot> items);
  // The same, calling `checkpoint` every few thousand items and comparisons: ordering a large tree
  // takes a while, and whatever `checkpoint` throws ends the sort there (the items are then lost).
  static std::vector<ProviderItemSnapshot> sortedForProviderDisplay(std::vector<ProviderItemSnapshot> items,
                                                                    const std::function<void()>& checkpoint);
  // The same result for a list that is mostly in order already: `settled` (one flag per item)
  // marks the items believed to stand in display order among themselves, typically the untouched
  // part of an earlier sorted list. The marked items are checked pair by pair; only the others are
  // sorted and then merged in. When the check fails the whole list is sorted as above.
  static std::vector<ProviderItemSnapshot> sortedForProviderDisplay(std::vector<ProviderItemSnapshot> items,
                                                                    const std::vector<bool>& settled);
  // The same order over shared item records, as the snapshot hydrator needs it.
  static std::vector<ItemRecord> sortedForHydrationDisplay(std::vector<ItemRecord> records);
};

}  // namespace kestrova
