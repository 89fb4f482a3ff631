/*
 * Checks, splits and joins texts made of an epoch, a separator and a sequence number.
 * parsePosition cuts the text and hands the left part to isValid and the right part to parseSeq;
 * if either refuses, the result is nothing. formatPosition goes the other way but checks nothing,
 * so its output parses back only for a valid epoch and a sequence of 0 or more.
 */
#include "core/v3/V3Epoch.h"

#include <limits>

namespace kestrova {

bool V3Epoch::isValid(std::string_view text) {
  if (text.empty() || text.size() > maxLength) return false;
  for (const char byte : text) {
    const bool allowed =
        (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::int64_t> V3Epoch::parseSeq(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char byte : text) {
    if (byte < '0' || byte > '9') return std::nullopt;
    // INT64_MAX is 9223372036854775807. After 922337203685477580 a 7 still fits, because (largest
    // - 7) / 10 is that same value; an 8 gives 922337203685477579 and is refused.
    const int digit = byte - '0';
    // Refuse rather than wrap: the next step would pass INT64_MAX.
    if (value > (largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<V3Epoch::Position> V3Epoch::parsePosition(std::string_view text, char separator) {
  // Splitting at the last separator means "a.b.7" leaves "a.b" on the left, which isValid then
  // refuses for its dot.
  const auto split = text.rfind(separator);
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view epoch = text.substr(0, split);
  if (!isValid(epoch)) return std::nullopt;
  const auto seq = parseSeq(text.substr(split + 1));
  if (!seq) return std::nullopt;
  return Position{std::string(epoch), *seq};
}

std::string V3Epoch::formatPosition(std::string_view epoch, char separator, std::int64_t seq) {
  std::string out(epoch);
  out.push_back(separator);
  out += std::to_string(seq);
  return out;
}

}  // namespace kestrova
