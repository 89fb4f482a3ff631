#pragma once

#include <cstdint>
#include <optional>

namespace kestrova {

// How far the store holds a folder's listing. Stored by its integer value. A folder in any state but
// unknown is held.
enum class ProviderListingState : std::int64_t {
  unknown = 0,   // no listing: the folder is not held
  listing = 1,   // a listing was begun and no page is written yet
  partial = 2,   // pages written, the listing not complete
  complete = 3,  // every page written and the change feed has reached the listing's largest anchor
};

// The state stored as `rawValue`, or nothing for any other integer.
inline std::optional<ProviderListingState> providerListingStateFromRawValue(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<ProviderListingState>(rawValue);
}

}  // namespace kestrova
