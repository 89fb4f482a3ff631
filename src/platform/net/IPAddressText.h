#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova {

// The system's strict numeric address parsers (inet_pton): no host names, no zones, no brackets,
// no surrounding blanks. IPv4 takes dotted decimal with exactly four parts only.
struct IPAddressText {
  static std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);
  static std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text);
};

}  // namespace kestrova
