#pragma once

#include <cstdint>
#include <optional>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The legacy snapshot's sync anchor that an import left in a store, with the change-journal
// position that stood for it.
struct ProviderLegacySnapshotAnchor {
  Bytes data;
  std::int64_t fpSequence = 0;
  friend bool operator==(const ProviderLegacySnapshotAnchor&, const ProviderLegacySnapshotAnchor&) = default;
};

class ProviderLocalIndexLegacyAnchors {
 public:
  virtual ~ProviderLocalIndexLegacyAnchors() = default;
  // Nothing unless both values are stored and readable. Never throws.
  virtual std::optional<ProviderLegacySnapshotAnchor> legacySnapshotAnchor() const = 0;
};

}  // namespace kestrova
