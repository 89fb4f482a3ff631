/*
 * Classifies a computer endpoint from its text alone, without a DNS lookup or a connection, and
 * turns the class into a routing diagnostic. evaluate() trims and parses the text, then diagnose()
 * tests scheme, host and port, cleans the host with normalizedHost(), picks a class with
 * classify() and fills the diagnostic from the matching row of rowOf(). Input that fails a test
 * ends in invalidDiagnostic(), with a single "endpoint" check instead of the five route checks.
 * Class enum and row table are tied by position, as are check names, states and messages, so they
 * must change together.
 */
#include "phone/connectivity/DirectRoutingDiagnostics.h"

#include <array>
#include <charconv>
#include <optional>

#include "platform/net/URLComponents.h"

namespace kestrova {
namespace {

using State = DirectRoutingCheckState;

// The value is the index into the table of rowOf(), so a new class needs its row at the same
// position.
enum class HostClassification { loopback, unspecified, localNetwork, globalIPv6, publicIPv4, hostname };

// Four dot-separated decimal parts, each 0 to 255, leading zeros allowed ("00.0.0.0" is 0.0.0.0).
// Shorter forms that inet_aton would take ("1.2.3") are host names here.
struct IPv4Address {
  std::array<unsigned, 4> octets{};

  static std::optional<IPv4Address> fromText(std::string_view text) {
    IPv4Address address;
    std::size_t part = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = text.find('.', start);
      const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // Tested before the write below, so a fifth piece, as in "1.2.3.4.5", cannot run past the
      // four octets. An empty piece covers empty text and doubled dots.
      if (part == 4 || piece.empty()) return std::nullopt;
      for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      unsigned value = 0;
      for (const char c : piece) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps value at 2559 or less, so a long run of digits cannot
        // overflow; "256" fails at its third digit.
        if (value > 255) return std::nullopt;
      }
      address.octets[part++] = value;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (part != 4) return std::nullopt;
    return address;
  }

  bool isPrivateOrLinkLocal() const {
    return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
           (octets[0] == 192 && octets[1] == 168) || (octets[0] == 169 && octets[1] == 254);
  }
};

// Only the first group is read: enough to tell link-local, unique-local and global unicast apart.
// A text that begins with "::" has no first group.
struct IPv6Address {
  std::optional<std::int64_t> firstHextet;

  // A colon is enough to get an address back. A first group that is empty or not wholly
  // hexadecimal leaves firstHextet unset, which classify() answers with hostname.
  static std::optional<IPv6Address> fromText(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    IPv6Address address;
    const std::string_view group = text.substr(0, colon);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    // from_chars stops at the first character that is no hex digit without reporting an error, so
    // the end is tested too; otherwise "12xy" would count as 0x12.
    if (!group.empty() && error == std::errc() && end == group.data() + group.size()) address.firstHextet = value;
    return address;
  }
};

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lowerCased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's characters, so they must outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Brackets and an IPv6 zone go; letter case and a trailing dot stay.
std::string normalizedHost(std::string_view host) {
  // The order matters, since blanks would hide the brackets and the zone sits inside them.
  // "[fe80::1%en0]" becomes "fe80::1%en0" and then "fe80::1"; cutting at the percent sign first
  // would leave the opening bracket behind.
  host = trimmed(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const std::size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  return std::string(host);
}

// Compares a lower-cased copy, so "Mac.LOCAL" is a local name while the diagnostic keeps the
// host's own letter case.
HostClassification classify(const std::string& normalized) {
  const std::string host = lowerCased(normalized);
  if (host == "localhost") return HostClassification::loopback;
  // "::" here and "::1" below are compared as text because they have no first group; the IPv6
  // branch would call them host names.
  if (host == "0.0.0.0" || host == "::") return HostClassification::unspecified;
  if (host == "::1") return HostClassification::loopback;
  if (host.ends_with(".local")) return HostClassification::localNetwork;
  if (const auto v4 = IPv4Address::fromText(host)) {
    if (v4->octets[0] == 127) return HostClassification::loopback;
    if (v4->octets == std::array<unsigned, 4>{0, 0, 0, 0}) return HostClassification::unspecified;
    return v4->isPrivateOrLinkLocal() ? HostClassification::localNetwork : HostClassification::publicIPv4;
  }
  if (const auto v6 = IPv6Address::fromText(host)) {
    if (!v6->firstHextet) return HostClassification::hostname;
    const std::int64_t first = *v6->firstHextet;
    // The three ranges are link-local fe80::/10, unique-local fc00::/7 and global unicast
    // 2000::/3. "fd12::1" gives 0xFD12 and falls in the second; "ff02::1" falls in none and ends
    // as hostname.
    if (first >= 0xFE80 && first <= 0xFEBF) return HostClassification::localNetwork;
    if (first >= 0xFC00 && first <= 0xFDFF) return HostClassification::localNetwork;
    if (first >= 0x2000 && first <= 0x3FFF) return HostClassification::globalIPv6;
  }
  return HostClassification::hostname;
}

struct ClassificationRow {
  DirectRoutingStatus status;
  DirectRoutingRecommendedPath path;
  const char* summary;
  std::array<State, 5> states;                  // lan, ipv6, manualPort, portMapping, relay
  std::array<const char*, 5> ownMessages;       // nullptr: the check's default message
};

// DirectRoutingDiagnostic::withEndpointProbe() replaces "ipv6", "manualPort" and "relay" by these
// exact names; if one were renamed here alone, it would append a second check beside the old one.
constexpr std::array<const char*, 5> kCheckNames{"lan", "ipv6", "manualPort", "portMapping", "relay"};
constexpr std::array<const char*, 5> kDefaultMessages{
    "Same-Wi-Fi route classification for the configured computer endpoint.",
    "Global IPv6 direct route was not proven by this local endpoint classification.",
    "Manual public IPv4 port forwarding was not proven by this local endpoint classification.",
    "UPnP, NAT-PMP, and PCP mapping probes are not implemented in this MVP.",
    "Relay fallback is not used for file content in this build.",
};

// The table is static, so the returned reference stays valid after the call.
const ClassificationRow& rowOf(HostClassification classification) {
  static const ClassificationRow rows[] = {
      {DirectRoutingStatus::unusableClientEndpoint, DirectRoutingRecommendedPath::fixEndpoint,
       "Loopback endpoints only reach the iPhone itself, not the computer.",
       {State::blocked, State::notChecked, State::notChecked, State::notImplemented, State::notChecked},
       {"Replace localhost/127.0.0.1/::1 with the computer's Wi-Fi IP, global IPv6 address, or a public routed endpoint.",
        nullptr, nullptr, nullptr, nullptr}},
      {DirectRoutingStatus::unusableClientEndpoint, DirectRoutingRecommendedPath::fixEndpoint,
       "Unspecified bind addresses are server listen addresses, not client endpoints.",
       {State::blocked, State::notChecked, State::notChecked, State::notImplemented, State::notChecked},
       {"Use the concrete computer address shown by the tray instead of 0.0.0.0 or ::.", nullptr, nullptr,
        nullptr, nullptr}},
      {DirectRoutingStatus::lanDirect, DirectRoutingRecommendedPath::sameWiFiLan,
       "This endpoint is a LAN-only direct route. It should work on the same Wi-Fi, but not from mobile data or "
       "remote networks.",
       {State::passed, State::notChecked, State::notChecked, State::notImplemented, State::requiresUserAction},
       {"Private, link-local, or .local addresses are expected for same-Wi-Fi MVP access.", nullptr, nullptr, nullptr,
        "Access from outside this network needs global IPv6, public IPv4 with port forwarding, or Kestrova Relay."}},
      {DirectRoutingStatus::internetDirectCandidate, DirectRoutingRecommendedPath::directIPv6,
       "This endpoint is a global IPv6 direct-route candidate. Reachability still depends on carrier, router, and "
       "the computer's firewall policy.",
       {State::candidate, State::candidate, State::notChecked, State::notImplemented, State::notChecked},
       {nullptr, "Global IPv6 can support direct external access when inbound traffic to the computer's port is allowed.",
        nullptr, nullptr, nullptr}},
      {DirectRoutingStatus::internetDirectCandidate, DirectRoutingRecommendedPath::publicIPv4PortForward,
       "This endpoint is a public IPv4 direct-route candidate. It requires a router port forward or successful NAT "
       "mapping to the computer.",
       {State::candidate, State::notChecked, State::requiresUserAction, State::notImplemented, State::notChecked},
       {nullptr, nullptr, "Verify that the router forwards this TCP port to the computer and the computer's firewall allows it.",
        "Automatic UPnP/NAT-PMP/PCP mapping is not implemented in this MVP diagnostic yet.", nullptr}},
      {DirectRoutingStatus::unresolvedHostname, DirectRoutingRecommendedPath::verifyDNS,
       "This endpoint is a hostname. DNS and reachability must be probed before claiming direct external access.",
       {State::unknown, State::notChecked, State::notChecked, State::notImplemented, State::notChecked},
       {"A hostname may resolve to LAN, IPv6, or public IPv4. This MVP records the uncertainty instead of guessing.",
        nullptr, nullptr, nullptr, nullptr}},
  };
  return rows[static_cast<std::size_t>(classification)];
}

// Host and port are what could still be read from the input, if anything; the host is not
// normalised here.
DirectRoutingDiagnostic invalidDiagnostic(std::string endpoint, std::optional<std::string> host,
                                          std::optional<std::int64_t> port, const char* summary, Date now) {
  DirectRoutingDiagnostic diagnostic;
  diagnostic.endpoint = std::move(endpoint);
  diagnostic.host = std::move(host);
  diagnostic.port = port;
  diagnostic.status = DirectRoutingStatus::invalidEndpoint;
  diagnostic.recommendedPath = DirectRoutingRecommendedPath::fixEndpoint;
  diagnostic.summary = summary;
  diagnostic.checks = {{"endpoint", State::blocked,
                        "Enter the computer endpoint as a URL with scheme, address and port, for example "
                        "http://192.168.1.10:18766 or https://mac.example.com:18766."}};
  diagnostic.updatedAt = now;
  return diagnostic;
}

// Nothing for a port that is not a TCP port number.
std::optional<std::int64_t> explicitPort(const URLComponents& url) {
  if (!url.port || url.port->empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(url.port->data(), url.port->data() + url.port->size(), value);
  // from_chars reports no error for trailing text or for 70000, so the end and the upper limit are
  // tested separately.
  if (error != std::errc() || end != url.port->data() + url.port->size() || value > 65535) return std::nullopt;
  return value;
}

// explicitPort() returns nothing both for a missing port and for a bad one. This tells them apart:
// no port or an empty one is valid, 70000 is not.
bool portIsValid(const URLComponents& url) { return !url.port || url.port->empty() || explicitPort(url); }

// The URL parser takes no IPv6 zone ("[fe80::1%25en0]"); the zone is dropped from the host anyway,
// so the text is parsed again without it.
std::optional<URLComponents> parsedAllowingZone(std::string_view text) {
  if (auto url = URLComponents::parse(text)) return url;
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  // The search ends at the closing bracket, so an escaped percent sign in a later path is not
  // taken for a zone. A "%25" with no zone name after it is refused below.
  const std::size_t zone = text.substr(0, close).find("%25", open);
  if (zone == std::string_view::npos || zone + 3 == close) return std::nullopt;
  return URLComponents::parse(std::string(text.substr(0, zone)) + std::string(text.substr(close)));
}

// The -1 for anything but a hex digit lets the caller test both digits before combining them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host as written, brackets dropped and %XX sequences decoded (a "%" not followed by two hex
// digits stays), inside an IPv6 literal as well.
std::optional<std::string> percentDecodedHost(const URLComponents& url) {
  if (!url.host) return std::nullopt;
  const std::string& raw = *url.host;
  std::string host;
  // One pass only: decoded characters are not looked at again, so "%2541" becomes "%41" and not
  // "A".
  for (std::size_t index = 0; index < raw.size(); ++index) {
    if (raw[index] == '%' && index + 2 < raw.size() &&
        hexValue(raw[index + 1]) >= 0 && hexValue(raw[index + 2]) >= 0) {
      host.push_back(static_cast<char>(hexValue(raw[index + 1]) * 16 + hexValue(raw[index + 2])));
      index += 2;
    } else {
      host.push_back(raw[index]);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The endpoint text goes into the diagnostic as passed in, zone included; only the host is
// normalised.
DirectRoutingDiagnostic diagnose(const URLComponents& url, std::string endpointText, Date now) {
  const std::string scheme = lowerCased(url.scheme);
  const std::optional<std::string> decodedHost = percentDecodedHost(url);
  // The port is tested here as well because the URLComponents overload of evaluate() comes
  // straight to this function.
  const bool usable =
      (scheme == "http" || scheme == "https") && decodedHost && !decodedHost->empty() && portIsValid(url);
  if (!usable) {
    return invalidDiagnostic(std::move(endpointText), decodedHost, explicitPort(url),
                             "Computer endpoint is not a valid HTTP(S) endpoint.", now);
  }
  DirectRoutingDiagnostic diagnostic;
  diagnostic.endpoint = std::move(endpointText);
  diagnostic.host = normalizedHost(*decodedHost);
  // A bad port was turned away above, so nothing here means absent or empty, and the scheme's
  // default applies: 80 for http, 443 for https.
  diagnostic.port = explicitPort(url).value_or(scheme == "http" ? 80 : 443);
  const ClassificationRow& row = rowOf(classify(*diagnostic.host));
  diagnostic.status = row.status;
  diagnostic.recommendedPath = row.path;
  diagnostic.summary = row.summary;
  // A usable endpoint gets all five checks in this fixed order, even those not checked; a null
  // message in the row selects the default text.
  for (std::size_t index = 0; index < kCheckNames.size(); ++index) {
    diagnostic.checks.push_back({kCheckNames[index], row.states[index],
                                 row.ownMessages[index] ? row.ownMessages[index] : kDefaultMessages[index]});
  }
  diagnostic.updatedAt = now;
  return diagnostic;
}

}  // namespace

DirectRoutingDiagnostic DirectRoutingDiagnostics::evaluate(std::string_view endpointText, Date now) {
  const std::string_view text = trimmed(endpointText);
  const auto url = parsedAllowingZone(text);
  if (!url || !portIsValid(*url)) {
    return invalidDiagnostic(std::string(text), std::nullopt, std::nullopt, "Computer endpoint is not a valid URL.", now);
  }
  return diagnose(*url, std::string(text), now);
}

// Components that give no text leave the diagnostic's endpoint empty; the classification does not
// depend on that text.
DirectRoutingDiagnostic DirectRoutingDiagnostics::evaluate(const URLComponents& endpoint, Date now) {
  return diagnose(endpoint, endpoint.string().value_or(std::string()), now);
}

}  // namespace kestrova
