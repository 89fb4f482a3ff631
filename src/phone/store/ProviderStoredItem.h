#pragma once

#include <cstdint>
#include <optional>

#include "phone/store/ProviderLocalItem.h"

namespace kestrova {

// An item row as the store keeps it: the item the interface hands out, plus the listing generation
// of its parent folder under which a listing last wrote or confirmed it (none when none has).
struct ProviderStoredItem {
  ProviderLocalItem item;
  std::optional<std::int64_t> seenGeneration;

  friend bool operator==(const ProviderStoredItem&, const ProviderStoredItem&) = default;
};

}  // namespace kestrova
