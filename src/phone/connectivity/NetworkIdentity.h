#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/network/NetworkPath.h"

namespace kestrova {

// A short key that tells one network from another, so that a route remembered on the home network
// is not tried first at the office. It is opaque: stable for one network, different between
// networks; changing the formula only makes remembered routes miss once.
struct NetworkIdentity {
  static constexpr std::string_view offline = "offline";
  static constexpr std::string_view cellular = "cellular";

  // "offline" for no interface type; "cellular" when the types are exactly {"cellular"};
  // otherwise "net-" and the first 8 bytes (16 lower-case hex digits) of the SHA-256 of
  //   sorted unique types joined by "," | sorted gateways joined by "," | sorted subnets joined by ","
  // (duplicate gateways and subnets kept), so the order in which the system lists them is irrelevant.
  static std::string make(const std::vector<std::string>& interfaceTypes, const std::vector<std::string>& gateways,
                          const std::vector<std::string>& subnets);

  // "wifi", "wired", "cellular", "other" in that order, each when some interface of the path has
  // that type; ["loopback"] for a satisfied path with none of them; empty otherwise.
  static std::vector<std::string> interfaceTypes(const NetworkPath& path);
};

}  // namespace kestrova
