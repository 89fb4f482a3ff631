/*
 * Splits URL text into encoded parts with Boost.URL, puts parts together again, and classifies and
 * converts hosts and query text. Parsing takes a second route for hosts that merely begin like an
 * IPv4 address: the authority is cut out by hand while the parser handles the rest. Forming a URL
 * ends by parsing the result again, so parts that would change their meaning are refused. The host
 * tests work on the decoded host and look at literal names and addresses without any lookup.
 */
#include "platform/net/URLComponents.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace kestrova {

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  // After an authority the path is empty or starts with "/". Boost.URL reads a host that begins
  // like an IPv4 address ("10.0.0.1.nip.io", "1.2.3.4.5") as that address and the rest as the path.
  if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/')) {
    return parseWithNamedHost(text);
  }
  URLComponents parts;
  parts.scheme = std::string(url.scheme());
  if (url.has_authority()) {
    if (url.has_userinfo()) parts.userInfo = std::string(url.encoded_userinfo());
    parts.host = std::string(url.encoded_host_and_port());
    if (url.has_port()) {
      parts.port = std::string(url.port());
      // Cuts the port and its colon off: "example.com:8080" has 16 characters, less 4 and 1 leaves
      // the 11 of "example.com".
      parts.host->resize(parts.host->size() - parts.port->size() - 1);
    }
  }
  parts.percentEncodedPath = std::string(url.encoded_path());
  if (url.has_query()) parts.percentEncodedQuery = std::string(url.encoded_query());
  if (url.has_fragment()) parts.percentEncodedFragment = std::string(url.encoded_fragment());
  return parts;
}

namespace {

// RFC 3986 reg-name: unreserved, pct-encoded and sub-delims.
bool isRegisteredName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    // The bound needs both digits inside the name: in "%2" the test 0 + 2 < 2 fails and the name
    // is refused, while "%2F" passes and the loop goes on behind it.
    if (c == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<URLComponents> URLComponents::parseWithNamedHost(std::string_view text) {
  const auto start = text.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  const auto authorityStart = start + 3;
  // Without a path, query or fragment the search gives npos, which min() turns into the end of the
  // text.
  const auto authorityEnd = std::min(text.find_first_of("/?#", authorityStart), text.size());
  std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
  // The rest of the URL after a host the parser reads whole.
  auto parts = parse(std::string(text.substr(0, authorityStart)) + "h" + std::string(text.substr(authorityEnd)));
  if (!parts) return std::nullopt;
  parts->userInfo.reset();
  parts->port.reset();
  // User info has to come off before the port is looked for, since it may hold a colon of its own,
  // as in "user:pw@host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts->userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // A colon with nothing after it is accepted and leaves the port unset.
    if (!port.empty()) parts->port = std::string(port);
    authority.remove_suffix(authority.size() - colon);
  }
  if (!isRegisteredName(authority)) return std::nullopt;
  parts->host = std::string(authority);
  return parts;
}

std::optional<std::string> URLComponents::resolved(std::string_view base, std::string_view reference) {
  const auto baseURL = boost::urls::parse_uri(base);
  const auto referenceURL = boost::urls::parse_uri_reference(reference);
  if (!baseURL || !referenceURL) return std::nullopt;
  boost::urls::url result;
  if (!boost::urls::resolve(*baseURL, *referenceURL, result)) return std::nullopt;
  return std::string(result.buffer());
}

std::optional<std::string> URLComponents::string() const {
  if (scheme.empty()) return std::nullopt;
  std::string text = scheme + ":";
  // User info and port have a place only beside a host; without one they are left out of the text.
  if (host) {
    text += "//";
    if (userInfo) text += *userInfo + "@";
    text += *host;
    if (port) text += ":" + *port;
    if (!percentEncodedPath.empty() && percentEncodedPath.front() != '/') return std::nullopt;
  } else if (percentEncodedPath.starts_with("//")) {
    return std::nullopt;  // would read back as an authority
  }
  text += percentEncodedPath;
  if (percentEncodedQuery) text += "?" + *percentEncodedQuery;
  if (percentEncodedFragment) text += "#" + *percentEncodedFragment;
  // Read back: a part that was not percent-encoded as its place requires makes no URL.
  const auto reread = parse(text);
  // Catches parts that would slide into one another: a path "/a?b" reads back as path "/a" with
  // query "b", and so gives no URL.
  if (!reread || reread->percentEncodedPath != percentEncodedPath || reread->host != host ||
      reread->percentEncodedQuery != percentEncodedQuery) {
    return std::nullopt;
  }
  return text;
}

std::string URLComponents::decodedHost() const {
  if (!host) return {};
  std::string_view raw = *host;
  // An IPv6 literal comes out bare, "[::1]" as "::1", the form inet_pton expects in the host
  // tests.
  if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']') return std::string(raw.substr(1, raw.size() - 2));
  const std::string wrapped = "x://" + std::string(raw);  // the parsed view points into it
  const auto parsed = boost::urls::parse_uri(wrapped);
  return parsed ? std::string(parsed->host()) : std::string(raw);
}

bool URLComponents::isLoopbackHost() const {
  std::string name = decodedHost();
  // Host names ignore case; folding only A to Z keeps the comparison independent of the locale.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "localhost" || name == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool URLComponents::isPrivateOrLocalHost() const {
  if (isLoopbackHost()) return true;
  std::string name = decodedHost();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.ends_with(".local") || name.ends_with(".local.")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const std::uint32_t address = ntohl(v4.s_addr);
    const std::uint32_t a = address >> 24;
    const std::uint32_t b = (address >> 16) & 0xFF;
    return a == 10 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    // Masking the lowest bit of the first byte leaves the seven bits of the /7 prefix, so both
    // 0xFC and 0xFD match.
    return IN6_IS_ADDR_LINKLOCAL(&v6) || (v6.s6_addr[0] & 0xFE) == 0xFC;
  }
  return false;
}

std::string URLComponents::percentEncoded(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || alsoAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Unsigned first, because a negative char would index outside `hex`. Text is encoded byte by
      // byte: UTF-8 "é" is C3 A9 and becomes "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> URLComponents::percentDecoded(std::string_view text) {
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      out += text[index];
      continue;
    }
    // Both digits must lie within the text, so "%4" at the end is refused rather than read past.
    if (index + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[index + 1]);
    const int low = hexValue(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/". A "+" is not treated as a space; it
    // passes through unchanged.
    out += static_cast<char>(high * 16 + low);
    index += 2;
  }
  return out;
}

std::string URLComponents::encodedQuery(const std::vector<std::pair<std::string, std::string>>& items) {
  // Allowed in a query and harmless inside an item: what is left of the query set without the
  // item separators.
  static constexpr std::string_view safe = "!$'()*,;:@/?";
  std::string out;
  for (const auto& [name, value] : items) {
    // Works as the test for the first item because even an empty name and value add "=" to the
    // text. The pair "a b", "1+1" becomes "a%20b=1%2B1".
    if (!out.empty()) out += '&';
    out += percentEncoded(name, safe) + "=" + percentEncoded(value, safe);
  }
  return out;
}

}  // namespace kestrova
