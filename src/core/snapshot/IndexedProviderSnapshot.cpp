#include "core/snapshot/IndexedProviderSnapshot.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {

IndexedProviderSnapshot::IndexedProviderSnapshot(ProviderSnapshot snapshot_, std::stop_token stop)
    : snapshot(std::move(snapshot_)) {
  const std::size_t count = snapshot.items.size();
  if (count >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many items to index");
  slots_.assign(std::bit_ceil(std::max<std::size_t>(count * 2, 16)), 0);
  // Hashing a million IDs into a table of tens of megabytes is a cache miss each: the stop is heard
  // between them, and the items a stopping process was handed are not freed one by one.
  constexpr std::size_t itemsPerLook = 4096;
  for (std::size_t position = 0; position < count; ++position) {
    if (position % itemsPerLook == 0 && stop.stop_requested()) {
      ExitMemory::leave(snapshot);
      throw ProviderSnapshotExportError::stopped();
    }
    slots_[slotOf(snapshot.items[position].itemID)] = static_cast<std::uint32_t>(position + 1);
  }
}

std::size_t IndexedProviderSnapshot::slotOf(const ItemID& itemID) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(itemID.rawValue()) & mask;
  // Linear probing; the table is never more than half full, so an empty slot ends every walk.
  while (slots_[slot] != 0 && snapshot.items[slots_[slot] - 1].itemID != itemID) slot = (slot + 1) & mask;
  return slot;
}

const ProviderItemSnapshot* IndexedProviderSnapshot::item(const ItemID& itemID) const {
  const std::uint32_t found = slots_[slotOf(itemID)];
  return found == 0 ? nullptr : &snapshot.items[found - 1];
}

std::size_t IndexedProviderSnapshot::positionOf(const ItemID& itemID) const {
  const std::uint32_t found = slots_[slotOf(itemID)];
  if (found == 0) throw std::out_of_range("no item " + itemID.rawValue() + " in the snapshot");
  return found - 1;
}

}  // namespace kestrova
