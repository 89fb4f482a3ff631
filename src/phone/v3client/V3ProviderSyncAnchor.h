#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The position in the store's change log that the host keeps between change enumerations: the
// sequence of the last entry it has seen. Byte form: "snapshot-change-" + seq in decimal. Reading
// also takes leading zeros and the older "-multiroot" suffix; anything else (a sign, a blank, a
// letter, a value past 64 bits, nothing after the prefix) is no anchor.
struct V3ProviderSyncAnchor {
  static constexpr std::string_view prefix = "snapshot-change-";
  static constexpr std::string_view legacyMultiRootSuffix = "-multiroot";

  std::int64_t seq = 0;

  static std::optional<V3ProviderSyncAnchor> fromData(ByteView data);
  Bytes data() const;

  friend bool operator==(const V3ProviderSyncAnchor&, const V3ProviderSyncAnchor&) = default;
};

}  // namespace kestrova
