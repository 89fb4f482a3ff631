#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// A snapshot with a lookup table from item ID to position in its item list. When two items share
// an ID the later one is found. The table is one block of positions hashed by the IDs' text, at
// most half full: it copies no ID, so a million items cost one allocation beside the items
// rather than a million map nodes and ID copies, each built and later freed one by one.
struct IndexedProviderSnapshot {
  ProviderSnapshot snapshot;

  // A `stop` requested before the table is built ends the build with
  // ProviderSnapshotExportError::stopped(); the snapshot is then handed to ExitMemory.
  explicit IndexedProviderSnapshot(ProviderSnapshot snapshot, std::stop_token stop = {});

  // The item of that ID, or nullptr; the pointer lives as long as this value is unchanged.
  const ProviderItemSnapshot* item(const ItemID& itemID) const;
  // Its position in snapshot.items; throws std::out_of_range when no item has that ID.
  std::size_t positionOf(const ItemID& itemID) const;

 private:
  // The slot where `itemID` is, or the empty slot where it would go.
  std::size_t slotOf(const ItemID& itemID) const;

  std::vector<std::uint32_t> slots_;  // a position in snapshot.items plus one; 0 is an empty slot
};

}  // namespace kestrova
