/*
 * Derives the key of a network from its interface types, gateways and subnets, and lists the
 * interface types of a path in the form that key expects. An empty type list gives the offline
 * key.
 */
#include "phone/connectivity/NetworkIdentity.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/crypto/Sha256.h"

namespace kestrova {
namespace {

// Takes the parts by value, so sorting leaves the caller's list as it was.
std::string joined(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += ',';
    text += part;
  }
  return text;
}

}  // namespace

std::string NetworkIdentity::make(const std::vector<std::string>& interfaceTypes, const std::vector<std::string>& gateways,
                                  const std::vector<std::string>& subnets) {
  const std::set<std::string> types(interfaceTypes.begin(), interfaceTypes.end());
  if (types.empty()) return std::string(offline);
  // Cellular alone skips the hash, so changing gateways or subnets do not change its key.
  if (types.size() == 1 && *types.begin() == cellular) return std::string(cellular);
  // The bars keep the lists apart: gateway "a" without subnets gives "wifi|a|", subnet "a" without
  // gateways "wifi||a".
  const std::string hashed = joined({types.begin(), types.end()}) + "|" + joined(gateways) + "|" + joined(subnets);
  const auto digest = Sha256::hash(std::string_view(hashed));
  std::string identity = "net-";
  // Two digits and the terminating null; the padding turns byte 10 into "0a", so the key always
  // has 20 characters.
  char hex[3];
  for (std::size_t index = 0; index < 8; ++index) {
    std::snprintf(hex, sizeof hex, "%02x", digest[index]);
    identity += hex;
  }
  return identity;
}

std::vector<std::string> NetworkIdentity::interfaceTypes(const NetworkPath& path) {
  const auto uses = [&](NetworkInterfaceType type) {
    return std::any_of(path.interfaces.begin(), path.interfaces.end(),
                       [&](const NetworkPathInterface& interface) { return interface.type == type; });
  };
  std::vector<std::string> types;
  if (uses(NetworkInterfaceType::wifi)) types.emplace_back("wifi");
  if (uses(NetworkInterfaceType::wiredEthernet)) types.emplace_back("wired");
  if (uses(NetworkInterfaceType::cellular)) types.emplace_back("cellular");
  if (uses(NetworkInterfaceType::other)) {
    types.emplace_back("other");
  } else if (types.empty() && path.status == NetworkPathStatus::satisfied) {
    types.emplace_back("loopback");
  }
  return types;
}

}  // namespace kestrova
