#include "core/snapshot/IndexedProviderSnapshot.h"

namespace kestrova {

IndexedProviderSnapshot::IndexedProviderSnapshot(ProviderSnapshot snapshot_) : snapshot(std::move(snapshot_)) {
  indexByID.reserve(snapshot.items.size());
  for (std::size_t position = 0; position < snapshot.items.size(); ++position)
    indexByID.insert_or_assign(snapshot.items[position].itemID, position);
}

const ProviderItemSnapshot* IndexedProviderSnapshot::item(const ItemID& itemID) const {
  const auto found = indexByID.find(itemID);
  return found == indexByID.end() ? nullptr : &snapshot.items[found->second];
}

}  // namespace kestrova
