/*
 * Collects the https URLs under which this machine may be reached, best candidates first.
 * endpoints() asks each source for hosts or addresses, httpsURL() makes URLs of them, and
 * EndpointCollector drops what is unusable, repeated or beyond the limit. Since a full collector
 * turns away later offers, the order of the offers is also their priority. The address tests
 * further down decide which interface addresses the default sources report.
 */
#include "agent/pairing/AgentEndpointCalculator.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "core/pairing/DirectPairingURL.h"
#include "platform/net/IPAddressText.h"
#include "platform/network/InterfaceAddresses.h"
#include "platform/network/LocalNetworkAddresses.h"
#include "platform/network/NetworkPath.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

bool isASCIILetterOrDigit(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9');
}

std::string asciiLowercased(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
  return text;
}

// Gathers candidates under the acceptance rule, in the order they are offered.
class EndpointCollector {
 public:
  void offer(DirectPairingEndpointKind kind, const std::optional<std::string>& url) {
    if (!url) return;
    const auto parsed = DirectPairingURL::parse(*url);
    if (!parsed || !parsed->scheme || asciiLowercased(*parsed->scheme) != "https") return;
    if (!parsed->host || parsed->host->empty()) return;
    // Checked before the URL is remembered, so seen_ holds just the URLs that were kept.
    if (result_.size() >= AgentEndpointCalculator::maximumEndpoints) return;
    if (!seen_.insert(asciiLowercased(*url)).second) return;
    result_.push_back({kind, *url});
  }

  std::vector<DirectPairingEndpoint> take() { return std::move(result_); }

 private:
  std::vector<DirectPairingEndpoint> result_;
  std::unordered_set<std::string> seen_;
};

template <class Source>
std::vector<std::string> called(const Source& source) {
  // Calling an empty std::function throws, so a source that is not set counts as one with no
  // answers.
  return source ? source() : std::vector<std::string>();
}

}  // namespace

std::vector<DirectPairingEndpoint> AgentEndpointCalculator::endpoints(
    const std::vector<std::string>& extraPublicHosts) const {
  using Kind = DirectPairingEndpointKind;
  EndpointCollector collector;
  if (const auto host = mDNSHost(localHostName ? localHostName() : std::nullopt)) {
    collector.offer(Kind::lan, httpsURL(*host, httpsPort));
  }
  // The mDNS host and three addresses take at most 4 of the 8 places, which leaves at least 4 for
  // the public candidates.
  const auto lan = called(lanIPv4Addresses);
  for (std::size_t index = 0; index < std::min(lan.size(), lanAddressesLookedAt); ++index) {
    collector.offer(Kind::lan, httpsURL(lan[index], httpsPort));
  }
  for (const auto& url : publicEndpoints) collector.offer(Kind::publicInternet, url);
  for (const auto& url : called(dynamicPublicEndpoints)) collector.offer(Kind::publicInternet, url);
  const auto global = called(globalIPv6Addresses);
  for (std::size_t index = 0; index < std::min(global.size(), globalIPv6AddressesLookedAt); ++index) {
    collector.offer(Kind::publicInternet, httpsURL(global[index], httpsPort));
  }
  // Offered last, so the hosts of a single request get only the places that are left.
  for (const auto& host : extraPublicHosts) collector.offer(Kind::publicInternet, httpsURL(host, httpsPort));
  return collector.take();
}

std::optional<std::string> AgentEndpointCalculator::httpsURL(const std::string& host, std::uint16_t port) {
  std::string trimmed = WhitespaceText::trimmed(host);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find(':') != std::string::npos && !trimmed.starts_with("[")) trimmed = "[" + trimmed + "]";
  std::string url = "https://" + trimmed + ":" + std::to_string(port);
  // The host may be free text, so the finished URL is checked as a whole.
  if (!DirectPairingURL::isURL(url)) return std::nullopt;
  return url;
}

std::optional<std::string> AgentEndpointCalculator::mDNSHost(const std::optional<std::string>& localHostName) {
  if (!localHostName) return std::nullopt;
  const std::string name = WhitespaceText::trimmed(*localHostName);
  if (name.empty() || name.size() > maximumHostNameBytes) return std::nullopt;
  if (name.front() == '-' || name.back() == '-') return std::nullopt;
  // A dot fails this test, so "box" gives "box.local" while "box.lan" gives nothing. The test is
  // limited to ASCII and does not depend on the locale.
  if (!std::all_of(name.begin(), name.end(),
                   [](char character) { return isASCIILetterOrDigit(character) || character == '-'; })) {
    return std::nullopt;
  }
  return name + ".local";
}

std::vector<std::string> AgentEndpointCalculator::privateLANIPv4(
    const std::vector<InterfaceAddressEntry>& interfaces) {
  std::vector<std::string> result;
  for (auto& address : LocalNetworkAddresses::ipv4(interfaces)) {
    if (isPrivateIPv4(address)) result.push_back(std::move(address));
  }
  return result;
}

std::vector<std::string> AgentEndpointCalculator::currentGlobalIPv6Addresses() {
  std::vector<std::string> result;
  for (const auto& entry : InterfaceAddresses::current()) {
    if (entry.family != InterfaceAddressFamily::ipv6 || !entry.isUp || entry.isLoopback) continue;
    if (!NetworkPath::isPhysicalInterfaceName(entry.interface)) continue;
    if (!isGlobalIPv6(entry.address)) continue;
    if (std::find(result.begin(), result.end(), entry.address) == result.end()) result.push_back(entry.address);
  }
  return result;
}

bool AgentEndpointCalculator::isGlobalIPv6(const std::string& text) {
  // Without a "%", find() returns npos and substr() keeps the whole text.
  const auto bytes = IPAddressText::parseIPv6(std::string_view(text).substr(0, text.find('%')));
  if (!bytes) return false;
  const auto& b = *bytes;
  // The mask keeps the top three bits, which must be 001, so first bytes 0x20 to 0x3F pass and
  // 0xFE does not.
  if ((b[0] & 0xE0) != 0x20) return false;
  // The ranges excluded below all begin with 0x20, so any other first byte is settled here.
  if (b[0] != 0x20) return true;
  if (b[1] == 0x02) return false;
  if (b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;
  if (b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  return true;
}

std::optional<std::array<int, 4>> AgentEndpointCalculator::ipv4Octets(const std::string& text) {
  const auto bytes = IPAddressText::parseIPv4(text);
  if (!bytes) return std::nullopt;
  return std::array<int, 4>{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
}

bool AgentEndpointCalculator::isPrivateIPv4(const std::string& text) {
  const auto octets = ipv4Octets(text);
  if (!octets) return false;
  const int a = (*octets)[0];
  const int b = (*octets)[1];
  // A /12 fixes the upper four bits of the second octet: 172.16 to 172.31 are private, 172.32 is
  // not.
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool AgentEndpointCalculator::isPublicIPv4(const std::string& text) {
  const auto octets = ipv4Octets(text);
  // Text that is no IPv4 address is neither private nor public, so one test must not be used as
  // the negation of the other.
  if (!octets || isPrivateIPv4(text)) return false;
  const int a = (*octets)[0];
  const int b = (*octets)[1];
  if (a == 0 || a == 127 || a >= 224) return false;
  // A /10 fixes two bits of the second octet: 100.127 is still shared, 100.128 is public.
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  return true;
}

std::optional<std::string> AgentEndpointCalculator::defaultLocalHostName() { return InterfaceAddresses::hostName(); }

std::vector<std::string> AgentEndpointCalculator::defaultLANIPv4Addresses() {
  // A machine whose interfaces have only public IPv4 addresses therefore reports no LAN address
  // here.
  return privateLANIPv4(InterfaceAddresses::current());
}

}  // namespace kestrova
