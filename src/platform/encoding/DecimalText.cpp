/*
 * Parses decimal integers strictly: each public parser strips at most one sign, then hands the
 * rest to one shared digit loop with the largest magnitude its type allows.
 */
#include "platform/encoding/DecimalText.h"

#include <limits>

namespace kestrova {
namespace {

// The digits alone; nothing when empty, not all digits, or above `limit`.
std::optional<std::uint64_t> digitsValue(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char character : digits) {
    if (character < '0' || character > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(character - '0');
    // Tested before multiplying, so the new value can neither wrap nor pass the limit: with limit
    // 255 and value 25, digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> DecimalText::signed64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted only after a minus.
  const auto magnitude = digitsValue(text, negative ? maximum + 1 : maximum);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // -(2^63) has no positive counterpart in int64, so negate in unsigned arithmetic.
  return static_cast<std::int64_t>(0 - *magnitude);
}

std::optional<std::uint64_t> DecimalText::unsigned64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digitsValue(text, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace kestrova
