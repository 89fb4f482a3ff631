/*
 * Takes a snapshot of the machine's network path from getifaddrs() and sorts interfaces into kinds
 * by name prefix alone. The interface walk comes first, because the names it gathers choose the
 * subnets to look up and the address flags it sets decide the status.
 */
#include "platform/network/NetworkPath.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "platform/network/DefaultRoutes.h"
#include "platform/network/InterfaceAddresses.h"

namespace kestrova {

// The prefixes exclude one another, so the order of the tests does not matter: "wlan0" is wifi,
// "enp3s0" wiredEthernet, "wwan0" cellular and "docker0" other. The loopback kind is never
// returned; "lo" gives other.
NetworkInterfaceType NetworkPath::typeOfInterfaceNamed(const std::string& name) {
  if (name.starts_with("wl")) return NetworkInterfaceType::wifi;
  if (name.starts_with("en") || name.starts_with("eth")) return NetworkInterfaceType::wiredEthernet;
  if (name.starts_with("ww")) return NetworkInterfaceType::cellular;
  return NetworkInterfaceType::other;
}

bool NetworkPath::isPhysicalInterfaceName(const std::string& name) {
  const NetworkInterfaceType type = typeOfInterfaceNamed(name);
  return type == NetworkInterfaceType::wifi || type == NetworkInterfaceType::wiredEthernet;
}

NetworkPath NetworkPath::current() {
  NetworkPath path;
  ifaddrs* list = nullptr;
  // The early return hands back the default path: unsatisfied, with no interfaces, gateways or
  // subnets.
  if (::getifaddrs(&list) != 0) return path;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const unsigned flags = entry->ifa_flags;
    if (entry->ifa_name == nullptr || (flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
    const std::string name = entry->ifa_name;
    // getifaddrs() gives one entry per address, so an interface with an IPv4 and an IPv6 address
    // appears at least twice but is listed once.
    const bool listed = std::any_of(path.interfaces.begin(), path.interfaces.end(),
                                    [&](const NetworkPathInterface& known) { return known.name == name; });
    if (!listed) path.interfaces.push_back({name, typeOfInterfaceNamed(name)});
    // Checked after the listing, so an interface that is up without any address still appears in
    // the path.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) path.supportsIPv4 = true;
    if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      // An interface holding only an fe80:: address is listed but does not make the path
      // satisfied.
      if (!IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_LOOPBACK(&address)) path.supportsIPv6 = true;
    }
  }
  ::freeifaddrs(list);
  std::set<std::string> names;
  for (const auto& interface : path.interfaces) names.insert(interface.name);
  path.ipv4Subnets = InterfaceAddresses::ipv4Subnets(names);
  path.gateways = DefaultRoutes::gateways();
  path.status = path.supportsIPv4 || path.supportsIPv6 ? NetworkPathStatus::satisfied : NetworkPathStatus::unsatisfied;
  return path;
}

const char* textOf(NetworkPathStatus status) {
  switch (status) {
    case NetworkPathStatus::satisfied: return "satisfied";
    case NetworkPathStatus::unsatisfied: return "unsatisfied";
    case NetworkPathStatus::requiresConnection: return "requiresConnection";
  }
  // Reached only by a value outside the enumerators; it gives the same text as a default path's
  // status.
  return "unsatisfied";
}

const char* textOf(NetworkInterfaceType type) {
  switch (type) {
    case NetworkInterfaceType::wifi: return "wifi";
    case NetworkInterfaceType::wiredEthernet: return "wiredEthernet";
    case NetworkInterfaceType::cellular: return "cellular";
    case NetworkInterfaceType::loopback: return "loopback";
    case NetworkInterfaceType::other: return "other";
  }
  return "other";
}

}  // namespace kestrova
