#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The addresses under which a phone can reach this machine: the interface list as the tray and the
// pairing endpoints read it, and the rows the tray shows. Only currentInterfaces() asks the system.
struct MenuBarAddresses {
  struct InterfaceAddress {
    std::string interface;
    std::string address;  // numeric IPv4 text
    bool isUp = false;    // up and running
    bool isLoopback = false;

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
  };

  // Every IPv4 address of every interface, in the system's order. An unreadable list gives none.
  static std::vector<InterfaceAddress> currentInterfaces();

  // The addresses worth offering on the local network: up, not loopback, not empty, not link-local
  // ("169.254."); physical interfaces first ("en", "eth" and "wl" names), then by interface name,
  // then by address, both as text (so "10.0.0.10" before "10.0.0.9"); each address once, where it
  // first appears.
  static std::vector<std::string> lanIPv4(const std::vector<InterfaceAddress>& interfaces);

  struct AddressRow {
    enum class Kind { localNetwork, publicIP };
    Kind kind = Kind::localNetwork;
    std::string url;

    friend bool operator==(const AddressRow&, const AddressRow&) = default;
  };

  // Per LAN address an https row (when there is an HTTPS port) and then an http row; then, for a
  // non-empty public address, one row: https with the HTTPS port when there is one, else http. An
  // address holding ":" is written in brackets.
  static std::vector<AddressRow> rows(const std::vector<std::string>& lanIPv4,
                                      const std::optional<std::string>& publicIPv4, std::int64_t httpPort,
                                      const std::optional<std::int64_t>& httpsPort);

  // The body of a what-is-my-address answer: the text (invalid UTF-8 replaced) trimmed of white space
  // when it is a dotted IPv4 address; none otherwise.
  static std::optional<std::string> parsePublicIPv4(ByteView body);

  // Interfaces named like physical ones on Linux: "en*", "eth*", "wl*".
  static bool isPhysicalInterfaceName(const std::string& name);
};

}  // namespace kestrova
