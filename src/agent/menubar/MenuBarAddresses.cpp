#include "agent/menubar/MenuBarAddresses.h"

#include <algorithm>
#include <unordered_set>

#include "platform/net/IPAddressText.h"
#include "platform/network/InterfaceAddresses.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

std::string urlHost(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

bool MenuBarAddresses::isPhysicalInterfaceName(const std::string& name) {
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

std::vector<MenuBarAddresses::InterfaceAddress> MenuBarAddresses::currentInterfaces() {
  std::vector<InterfaceAddress> result;
  for (auto& entry : InterfaceAddresses::current()) {
    if (entry.family != InterfaceAddressFamily::ipv4) continue;
    result.push_back({std::move(entry.interface), std::move(entry.address), entry.isUp, entry.isLoopback});
  }
  return result;
}

std::vector<std::string> MenuBarAddresses::lanIPv4(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<InterfaceAddress> kept;
  for (const auto& entry : interfaces) {
    if (!entry.isUp || entry.isLoopback || entry.address.empty() || entry.address.starts_with("169.254.")) continue;
    kept.push_back(entry);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const InterfaceAddress& left, const InterfaceAddress& right) {
    const bool leftPhysical = isPhysicalInterfaceName(left.interface);
    const bool rightPhysical = isPhysicalInterfaceName(right.interface);
    if (leftPhysical != rightPhysical) return leftPhysical;
    if (left.interface != right.interface) return left.interface < right.interface;
    return left.address < right.address;
  });
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  for (const auto& entry : kept) {
    if (seen.insert(entry.address).second) addresses.push_back(entry.address);
  }
  return addresses;
}

std::vector<MenuBarAddresses::AddressRow> MenuBarAddresses::rows(const std::vector<std::string>& lanIPv4,
                                                                 const std::optional<std::string>& publicIPv4,
                                                                 std::int64_t httpPort,
                                                                 const std::optional<std::int64_t>& httpsPort) {
  std::vector<AddressRow> result;
  const auto url = [](const char* scheme, const std::string& address, std::int64_t port) {
    return std::string(scheme) + "://" + urlHost(address) + ":" + std::to_string(port);
  };
  for (const auto& address : lanIPv4) {
    if (httpsPort) result.push_back({AddressRow::Kind::localNetwork, url("https", address, *httpsPort)});
    result.push_back({AddressRow::Kind::localNetwork, url("http", address, httpPort)});
  }
  if (publicIPv4 && !publicIPv4->empty()) {
    result.push_back({AddressRow::Kind::publicIP, httpsPort ? url("https", *publicIPv4, *httpsPort)
                                                            : url("http", *publicIPv4, httpPort)});
  }
  return result;
}

std::optional<std::string> MenuBarAddresses::parsePublicIPv4(ByteView body) {
  std::string text = WhitespaceText::trimmed(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!IPAddressText::parseIPv4(text)) return std::nullopt;
  return text;
}

}  // namespace kestrova
