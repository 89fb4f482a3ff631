#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The local address the system's routing would send from toward a host: a UDP socket is connected
// (which sends nothing) and its bound address read back.
struct LocalSourceAddress {
  // Dotted IPv4; none when `host` is not a dotted IPv4 address or any step fails.
  static std::optional<std::string> ipv4Toward(std::string_view host, std::uint16_t port = 1900);
};

}  // namespace kestrova
