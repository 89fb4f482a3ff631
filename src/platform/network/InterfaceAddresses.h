#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrova {

enum class InterfaceAddressFamily { ipv4, ipv6 };

// One address of one interface as the system lists it (getifaddrs).
struct InterfaceAddressEntry {
  std::string interface;  // the interface's name
  InterfaceAddressFamily family = InterfaceAddressFamily::ipv4;
  std::string address;    // numeric text without zone (getnameinfo, NI_NUMERICHOST, "%zone" cut)
  bool isUp = false;       // IFF_UP and IFF_RUNNING
  bool isLoopback = false;  // IFF_LOOPBACK

  friend bool operator==(const InterfaceAddressEntry&, const InterfaceAddressEntry&) = default;
};

// The machine's interface addresses and name, read from the system on every call.
class InterfaceAddresses {
 public:
  // Every IPv4 and IPv6 address, in the system's order; entries of other families and those whose
  // address cannot be turned into text are left out. An unreadable list gives none.
  static std::vector<InterfaceAddressEntry> current();

  // The IPv4 network of every address of the named interfaces that has a netmask, as the dotted
  // network address (address AND mask), "/" and the mask's one-bits ("192.168.1.0/24"), in the
  // system's order; two addresses in one subnet give it twice. An unreadable list gives none.
  static std::vector<std::string> ipv4Subnets(const std::set<std::string>& interfaceNames);

  // gethostname(); none when it fails or is empty. The text is not checked further.
  static std::optional<std::string> hostName();
};

}  // namespace kestrova
