#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// One position in one operation journal: the journal epoch text ("<epoch>-<lineage>", or
// "0-unjournaled" for a feed without a journal) and a sequence. Text form "<epoch>:<sequence>";
// the epoch holds only ASCII letters, digits and "-", so the text has exactly one colon.
struct ProviderSnapshotChangeAnchor {
  std::string journalEpoch;  // 1 to 128 of [A-Za-z0-9-]
  std::int64_t sequence = 0;  // >= 0

  // Whether `text` may stand as an anchor's epoch.
  static bool isValidEpoch(std::string_view text);

  // Epoch, ":", sequence in decimal without leading zeros.
  std::string serialized() const;

  // Reads the text form (split at the last colon; leading zeros accepted; a sequence beyond int64
  // refused). Anything else gives nothing.
  static std::optional<ProviderSnapshotChangeAnchor> parse(std::string_view text);

  friend bool operator==(const ProviderSnapshotChangeAnchor&, const ProviderSnapshotChangeAnchor&) = default;
};

// A run of ASCII digits (non-empty) as an int64, or nothing when it is not one or is too large.
std::optional<std::int64_t> parseDecimalSequence(std::string_view digits);

}  // namespace kestrova

template <>
struct std::hash<kestrova::ProviderSnapshotChangeAnchor> {
  size_t operator()(const kestrova::ProviderSnapshotChangeAnchor& anchor) const noexcept {
    return std::hash<std::string>{}(anchor.journalEpoch) * 31 + std::hash<std::int64_t>{}(anchor.sequence);
  }
};
