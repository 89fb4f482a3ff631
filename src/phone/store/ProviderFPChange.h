#pragma once

#include <cstdint>
#include <optional>

#include "core/records/Identifier.h"

namespace kestrova {

// One entry of the store's provider change log, which tells the file-provider layer what changed.
// seq values are contiguous and ascending.
struct ProviderFPChange {
  // Stored by its integer value.
  enum class Kind : std::int64_t { updated = 0, deleted = 1 };

  // The kind stored as `rawValue`, or nothing for any other integer.
  static std::optional<Kind> kindFromRawValue(std::int64_t rawValue);

  std::int64_t seq = 0;
  ItemID itemID;
  Kind kind = Kind::updated;

  friend bool operator==(const ProviderFPChange&, const ProviderFPChange&) = default;
};

inline std::optional<ProviderFPChange::Kind> ProviderFPChange::kindFromRawValue(std::int64_t rawValue) {
  if (rawValue == 0) return Kind::updated;
  if (rawValue == 1) return Kind::deleted;
  return std::nullopt;
}

}  // namespace kestrova
