/*
 * Turns addresses and ports into the URL rows of the tray, and accepts the answer of a public
 * address lookup only when its trimmed text parses as IPv4.
 */
#include "agent/menubar/MenuBarAddresses.h"

#include "platform/net/IPAddressText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

// Without the brackets the colons of the address could not be told from the one before the port:
// "::1" with port 8080 becomes "[::1]:8080".
std::string urlHost(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

std::vector<MenuBarAddresses::AddressRow> MenuBarAddresses::rows(const std::vector<std::string>& lanIPv4,
                                                                 const std::optional<std::string>& publicIPv4,
                                                                 std::int64_t httpPort,
                                                                 const std::optional<std::int64_t>& httpsPort) {
  std::vector<AddressRow> result;
  const auto url = [](const char* scheme, const std::string& address, std::int64_t port) {
    return std::string(scheme) + "://" + urlHost(address) + ":" + std::to_string(port);
  };
  for (const auto& address : lanIPv4) {
    // Two LAN addresses and one public address make five rows with an HTTPS port and three
    // without.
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
  // The trimmed text is both what is tested and what is returned, so a line end after the address
  // never gets into a URL.
  std::string text = WhitespaceText::trimmed(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!IPAddressText::parseIPv4(text)) return std::nullopt;
  return text;
}

}  // namespace kestrova
