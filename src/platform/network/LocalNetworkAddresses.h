#pragma once

#include <string>
#include <vector>

#include "platform/network/InterfaceAddresses.h"

namespace kestrova {

// The addresses under which a phone on the same network can reach this machine: one rule for the
// tray's address rows, the pairing endpoints and the router mapping.
class LocalNetworkAddresses {
 public:
  // The IPv4 addresses worth offering: of interfaces up and not loopback, not empty and not
  // link-local ("169.254."); physical interfaces first (NetworkPath::isPhysicalInterfaceName),
  // then by interface name, then by address, both as text (so "10.0.0.10" before "10.0.0.9");
  // each address once, where it first appears. IPv6 entries are left out.
  static std::vector<std::string> ipv4(const std::vector<InterfaceAddressEntry>& interfaces);

  // ipv4() of the system's list now (InterfaceAddresses::current()).
  static std::vector<std::string> currentIPv4();
};

}  // namespace kestrova
