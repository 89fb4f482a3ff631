/*
 * Makes, parses and compares the tags that name a version of content. baseTag picks a non-empty
 * hash or, for a file, a weak tag built from size and whole seconds; parseWeak takes such a tag
 * apart again. The two weak comparisons differ: weakMatches wants equal whole seconds, while
 * weakTag accepts a distance below one second.
 */
#include "core/records/ProviderContentVersionTag.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrova {
namespace {

// Handles the sign itself, since std::from_chars accepts no plus sign, and reads the digits as
// unsigned so that the magnitude of the smallest int64 fits.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign
    // and refused without.
    if (magnitude > kLargest + 1) return std::nullopt;
    // Negates in unsigned arithmetic, which wraps; negating the smallest int64 as a signed value
    // would overflow.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kLargest) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::int64_t ProviderContentVersionTag::wholeSeconds(Date date) { return dates::wholeSecondsSince1970(date); }

std::string ProviderContentVersionTag::weak(std::int64_t size, Date modifiedAt) {
  return std::string(weakPrefix) + std::to_string(size) + ":" + std::to_string(wholeSeconds(modifiedAt));
}

bool ProviderContentVersionTag::isWeak(std::string_view tag) { return tag.starts_with(weakPrefix); }

std::optional<ProviderContentVersionTag::WeakParts> ProviderContentVersionTag::parseWeak(std::string_view tag) {
  if (!isWeak(tag)) return std::nullopt;
  tag.remove_prefix(weakPrefix.size());
  const size_t colon = tag.find(':');
  // After the prefix, "12:34" gives size 12 and seconds 34, while "12" and "1:2:3" give nothing.
  if (colon == std::string_view::npos || tag.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const auto size = parseSignedDecimal(tag.substr(0, colon));
  const auto seconds = parseSignedDecimal(tag.substr(colon + 1));
  if (!size || !seconds || *size < 0) return std::nullopt;
  return WeakParts{*size, *seconds};
}

bool ProviderContentVersionTag::weakTag(std::string_view tag, std::int64_t matchesSize, Date modifiedAt) {
  const auto parts = parseWeak(tag);
  if (!parts || parts->size != matchesSize) return false;
  // Whole microseconds keep this exact: |t - s| < 1 s.
  const std::int64_t micros = modifiedAt.time_since_epoch().count();
  // The seconds come from text and may lie anywhere in int64, so an integer product with a million
  // could overflow. A tag with 10 seconds matches 9.5 s and 10.9 s, but not 11 s.
  const long double difference =
      static_cast<long double>(micros) - static_cast<long double>(parts->modifiedAtSeconds) * 1'000'000.0L;
  return std::fabs(difference) < 1'000'000.0L;
}

bool ProviderContentVersionTag::weakMatches(std::int64_t size, Date modifiedAt, std::int64_t otherSize,
                                            Date otherModifiedAt) {
  // Times of 1.9 s and 2.1 s do not match, as they round down to 1 and 2.
  return size == otherSize && wholeSeconds(modifiedAt) == wholeSeconds(otherModifiedAt);
}

bool ProviderContentVersionTag::matches(const std::optional<std::string>& hash, std::int64_t size, Date modifiedAt,
                                        const std::optional<std::string>& otherHash, std::int64_t otherSize,
                                        Date otherModifiedAt) {
  if (hash && otherHash) return *hash == *otherHash;
  if (hash || otherHash) return false;
  return weakMatches(size, modifiedAt, otherSize, otherModifiedAt);
}

std::optional<std::string> ProviderContentVersionTag::baseTag(const std::optional<std::string>& hash, ItemKind kind,
                                                              std::int64_t size, Date modifiedAt) {
  // An empty hash counts as none here, unlike in matches.
  if (hash && !hash->empty()) return *hash;
  if (kind == ItemKind::file) return weak(size, modifiedAt);
  return std::nullopt;
}

}  // namespace kestrova
