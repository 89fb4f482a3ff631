#pragma once

#include <cstddef>
#include <unordered_map>

#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// A snapshot with a lookup table from item ID to position in its item list. When two items share
// an ID the later one is found.
struct IndexedProviderSnapshot {
  ProviderSnapshot snapshot;
  std::unordered_map<ItemID, std::size_t> indexByID;

  explicit IndexedProviderSnapshot(ProviderSnapshot snapshot);

  // The item of that ID, or nullptr; the pointer lives as long as this value is unchanged.
  const ProviderItemSnapshot* item(const ItemID& itemID) const;
};

}  // namespace kestrova
