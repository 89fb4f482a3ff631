/*
 * Checks, writes and reads the text form of a journal position, and reads bare decimal sequences.
 * parse() hands the part before the last colon to isValidEpoch and the rest to
 * parseDecimalSequence; if either refuses, so does parse(). serialized() checks nothing, so its
 * text reads back only when both fields already keep their rules.
 */
#include "core/snapshot/ProviderSnapshotChangeAnchor.h"

#include <limits>

namespace kestrova {
namespace {

constexpr std::size_t maximumEpochLength = 128;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::int64_t> parseDecimalSequence(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : digits) {
    if (!isAsciiDigit(c)) return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. At
    // 922337203685477580 a next digit of 7 just fits the maximum, while 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool ProviderSnapshotChangeAnchor::isValidEpoch(std::string_view text) {
  if (text.empty() || text.size() > maximumEpochLength) return false;
  for (const char c : text) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-') return false;
  }
  return true;
}

std::string ProviderSnapshotChangeAnchor::serialized() const { return journalEpoch + ":" + std::to_string(sequence); }

std::optional<ProviderSnapshotChangeAnchor> ProviderSnapshotChangeAnchor::parse(std::string_view text) {
  // An epoch may hold no colon, so "a:b:5" splits into "a:b" and "5" and then fails on the epoch.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view epoch = text.substr(0, colon);
  if (!isValidEpoch(epoch)) return std::nullopt;
  const auto sequence = parseDecimalSequence(text.substr(colon + 1));
  if (!sequence) return std::nullopt;
  return ProviderSnapshotChangeAnchor{std::string(epoch), *sequence};
}

}  // namespace kestrova
