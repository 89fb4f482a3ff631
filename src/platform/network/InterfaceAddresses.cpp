/*
 * Reads interface addresses and the host name from the system anew at each call, with no state
 * kept between calls. current() and ipv4Subnets() each walk their own getifaddrs() list and copy
 * out what they need as strings. A failed query gives an empty list or nullopt, so callers cannot
 * tell a failure from a machine without addresses.
 */
#include "platform/network/InterfaceAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace kestrova {

std::vector<InterfaceAddressEntry> InterfaceAddresses::current() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // Frees the list on every way out; the entries point into it, so nothing may keep their
  // pointers.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);

  std::vector<InterfaceAddressEntry> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST formats the address without a name look-up.
    if (::getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string text(host, ::strnlen(host, sizeof host));
    // A link-local IPv6 address comes back with its zone ("fe80::1%eth0"); the address alone is wanted.
    if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    const unsigned flags = entry->ifa_flags;
    entries.push_back(InterfaceAddressEntry{
        entry->ifa_name, family == AF_INET ? InterfaceAddressFamily::ipv4 : InterfaceAddressFamily::ipv6,
        std::move(text), (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0, (flags & IFF_LOOPBACK) != 0});
  }
  return entries;
}

std::vector<std::string> InterfaceAddresses::ipv4Subnets(const std::set<std::string>& interfaceNames) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);

  std::vector<std::string> subnets;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_name == nullptr) continue;
    if (entry->ifa_addr->sa_family != AF_INET || interfaceNames.count(entry->ifa_name) == 0) continue;
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    const std::uint32_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
    in_addr network{};
    network.s_addr = address & mask;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &network, text, sizeof text) == nullptr) continue;
    subnets.push_back(std::string(text) + "/" + std::to_string(__builtin_popcount(mask)));
  }
  return subnets;
}

std::optional<std::string> InterfaceAddresses::hostName() {
  char buffer[256] = {};
  // The last byte is held back and stays zero, so a cut-off name is still terminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer, ::strnlen(buffer, sizeof buffer));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace kestrova
