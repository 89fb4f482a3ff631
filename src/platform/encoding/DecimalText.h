#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova {

// Decimal integers as the paired-request headers, the nonce log and the counter files carry them.
// No white space, no other characters, nothing outside the type's range.
struct DecimalText {
  // An optional "+" or "-", then one or more ASCII digits.
  static std::optional<std::int64_t> signed64(std::string_view text);
  // An optional "+", then one or more ASCII digits.
  static std::optional<std::uint64_t> unsigned64(std::string_view text);
};

}  // namespace kestrova
