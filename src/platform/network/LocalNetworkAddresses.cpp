/*
 * Turns a list of interface entries into the ordered, duplicate-free IPv4 texts to offer, in three
 * passes: filter, sort, then drop repeats.
 */
#include "platform/network/LocalNetworkAddresses.h"

#include <algorithm>
#include <unordered_set>

#include "platform/network/NetworkPath.h"

namespace kestrova {

std::vector<std::string> LocalNetworkAddresses::ipv4(const std::vector<InterfaceAddressEntry>& interfaces) {
  // Points into the caller's vector, which stays unchanged during the call, so no entry is copied
  // for sorting.
  std::vector<const InterfaceAddressEntry*> kept;
  for (const auto& entry : interfaces) {
    if (entry.family != InterfaceAddressFamily::ipv4 || !entry.isUp || entry.isLoopback) continue;
    if (entry.address.empty() || entry.address.starts_with("169.254.")) continue;
    kept.push_back(&entry);
  }
  // Being physical outweighs the name: "eth0" comes before "br0", although "br0" sorts first as
  // text.
  std::stable_sort(kept.begin(), kept.end(), [](const InterfaceAddressEntry* left, const InterfaceAddressEntry* right) {
    const bool leftPhysical = NetworkPath::isPhysicalInterfaceName(left->interface);
    const bool rightPhysical = NetworkPath::isPhysicalInterfaceName(right->interface);
    if (leftPhysical != rightPhysical) return leftPhysical;
    if (left->interface != right->interface) return left->interface < right->interface;
    return left->address < right->address;
  });
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  for (const auto* entry : kept) {
    // Dropping repeats only after the sort lets an address held by two interfaces keep its better
    // place.
    if (seen.insert(entry->address).second) addresses.push_back(entry->address);
  }
  return addresses;
}

std::vector<std::string> LocalNetworkAddresses::currentIPv4() { return ipv4(InterfaceAddresses::current()); }

}  // namespace kestrova
