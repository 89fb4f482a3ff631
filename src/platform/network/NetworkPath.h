#pragma once

#include <string>
#include <vector>

namespace kestrova {

enum class NetworkPathStatus { satisfied, unsatisfied, requiresConnection };
enum class NetworkInterfaceType { wifi, wiredEthernet, cellular, loopback, other };

struct NetworkPathInterface {
  std::string name;
  NetworkInterfaceType type = NetworkInterfaceType::other;

  friend bool operator==(const NetworkPathInterface&, const NetworkPathInterface&) = default;
};

// The machine's way out to the network at one moment. On Linux:
//   interfaces: those up with carrier (IFF_UP and IFF_RUNNING), loopback left out, in the order
//     the system lists them;
//   supportsIPv4 / supportsIPv6: one of them holds an IPv4 address / an IPv6 address that is not
//     link-local;
//   status: satisfied when either holds, else unsatisfied (requiresConnection is never seen here);
//   gateways: the gateways of the default routes (DefaultRoutes::gateways);
//   ipv4Subnets: the IPv4 subnets of the listed interfaces (InterfaceAddresses::ipv4Subnets).
struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::unsatisfied;
  std::vector<NetworkPathInterface> interfaces;
  bool supportsIPv4 = false;
  bool supportsIPv6 = false;
  std::vector<std::string> gateways;
  std::vector<std::string> ipv4Subnets;

  // The path as getifaddrs() describes it now. Never fails: an unreadable interface list is an
  // unsatisfied path.
  static NetworkPath current();

  // wifi for "wl*", wiredEthernet for "en*" and "eth*", cellular for "ww*", else other.
  static NetworkInterfaceType typeOfInterfaceNamed(const std::string& name);
  // A link of the machine's own, wifi or wiredEthernet by that rule, rather than a bridge, tunnel,
  // container or modem link.
  static bool isPhysicalInterfaceName(const std::string& name);

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

const char* textOf(NetworkPathStatus status);   // "satisfied", "unsatisfied", "requiresConnection"
const char* textOf(NetworkInterfaceType type);  // "wifi", "wiredEthernet", "cellular", "loopback", "other"

}  // namespace kestrova
