/*
 * Turns numeric address text into raw bytes in network order, with the same steps for both
 * families.
 */
#include "platform/net/IPAddressText.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace kestrova {

std::optional<std::array<std::uint8_t, 4>> IPAddressText::parseIPv4(std::string_view text) {
  const std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, terminated.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

std::optional<std::array<std::uint8_t, 16>> IPAddressText::parseIPv6(std::string_view text) {
  const std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return std::nullopt;
  in6_addr address{};
  if (::inet_pton(AF_INET6, terminated.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

}  // namespace kestrova
