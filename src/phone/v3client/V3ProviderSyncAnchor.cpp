/*
 * Turns a change log position into bytes and back. fromData strips the prefix, then the older
 * suffix, and accepts only what is left as a whole number: "snapshot-change-0042-multiroot" reads
 * as 42, which data writes as "snapshot-change-42".
 */
#include "phone/v3client/V3ProviderSyncAnchor.h"

#include <charconv>
#include <string>

namespace kestrova {

std::optional<V3ProviderSyncAnchor> V3ProviderSyncAnchor::fromData(ByteView data) {
  std::string_view text = viewOf(data);
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.ends_with(legacyMultiRootSuffix)) text.remove_suffix(legacyMultiRootSuffix.size());
  // Digits only: from_chars alone would take a leading minus sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t seq = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seq);
  // Digits alone can still exceed 64 bits, which from_chars reports as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return V3ProviderSyncAnchor{seq};
}

Bytes V3ProviderSyncAnchor::data() const {
  const std::string text = std::string(prefix) + std::to_string(seq);
  return Bytes(text.begin(), text.end());
}

}  // namespace kestrova
