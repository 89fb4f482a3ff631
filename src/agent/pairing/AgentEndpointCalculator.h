#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/pairing/DirectPairingEndpoint.h"
#include "platform/network/InterfaceAddresses.h"

namespace kestrova {

// Where a phone can reach this machine's HTTPS listener: the ordered, duplicate-free list of https
// endpoints that goes into every invitation and the endpoint list document. The sources are called
// on every endpoints() call, so each answer sees the addresses of that moment; the calculator keeps
// nothing between calls and may be used from any thread.
struct AgentEndpointCalculator {
  static constexpr std::size_t maximumEndpoints = 8;
  static constexpr std::size_t lanAddressesLookedAt = 3;
  static constexpr std::size_t globalIPv6AddressesLookedAt = 2;
  static constexpr std::size_t maximumHostNameBytes = 63;

  std::uint16_t httpsPort = 0;
  std::vector<std::string> publicEndpoints;  // configured URLs, offered unchanged
  std::function<std::optional<std::string>()> localHostName = defaultLocalHostName;
  std::function<std::vector<std::string>()> lanIPv4Addresses = defaultLANIPv4Addresses;
  std::function<std::vector<std::string>()> dynamicPublicEndpoints;  // the port mapper's; none: nothing
  std::function<std::vector<std::string>()> globalIPv6Addresses = currentGlobalIPv6Addresses;

  // Candidates in this order: the mDNS host (lan); the first 3 LAN addresses (lan; one that yields
  // nothing still uses its place); the configured public endpoints; the dynamic ones; the first 2
  // global IPv6 addresses; the extra hosts (all publicInternet). A candidate is kept when it is an
  // https URL (scheme in any case) with a host whose lower-cased text was not offered before, while
  // fewer than 8 are kept: the first offer of a URL decides its kind and place. Never fails.
  std::vector<DirectPairingEndpoint> endpoints(const std::vector<std::string>& extraPublicHosts) const;

  // "https://" + host + ":" + port, with the host trimmed of white space and bracketed when it holds
  // ":" and is not bracketed yet; none for a blank host or a text that is no URL.
  static std::optional<std::string> httpsURL(const std::string& host, std::uint16_t port);

  // The trimmed name + ".local" when it is 1 to 63 bytes of ASCII letters, digits and "-" that does
  // not begin or end with "-"; none otherwise.
  static std::optional<std::string> mDNSHost(const std::optional<std::string>& localHostName);

  // LocalNetworkAddresses::ipv4 of the interfaces, keeping 10/8, 172.16/12 and 192.168/16 addresses.
  static std::vector<std::string> privateLANIPv4(const std::vector<InterfaceAddressEntry>& interfaces);

  // The global IPv6 addresses of physical interfaces that are up and not loopback, once each, in the
  // system's order.
  static std::vector<std::string> currentGlobalIPv6Addresses();

  // 2000::/3 without 2002::/16 (6to4), 2001::/32 (Teredo) and 2001:db8::/32 (documentation); a
  // "%zone" is ignored.
  static bool isGlobalIPv6(const std::string& text);

  static std::optional<std::array<int, 4>> ipv4Octets(const std::string& text);
  // 10/8, 172.16/12, 192.168/16.
  static bool isPrivateIPv4(const std::string& text);
  // Dotted IPv4 that is not private, "this network" (0/8), loopback, shared (100.64/10), link-local
  // (169.254/16), multicast or reserved (224/3 and up).
  static bool isPublicIPv4(const std::string& text);

  // The system's host name (gethostname) and private LAN addresses.
  static std::optional<std::string> defaultLocalHostName();
  static std::vector<std::string> defaultLANIPv4Addresses();
};

}  // namespace kestrova
