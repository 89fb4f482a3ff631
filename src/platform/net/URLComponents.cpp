#include "platform/net/URLComponents.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace kestrova {

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  URLComponents parts;
  parts.scheme = std::string(url.scheme());
  if (url.has_authority()) {
    if (url.has_userinfo()) parts.userInfo = std::string(url.encoded_userinfo());
    parts.host = std::string(url.encoded_host_and_port());
    if (url.has_port()) {
      parts.port = std::string(url.port());
      parts.host->resize(parts.host->size() - parts.port->size() - 1);
    }
  }
  parts.percentEncodedPath = std::string(url.encoded_path());
  if (url.has_query()) parts.percentEncodedQuery = std::string(url.encoded_query());
  if (url.has_fragment()) parts.percentEncodedFragment = std::string(url.encoded_fragment());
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
  if (!reread || reread->percentEncodedPath != percentEncodedPath || reread->host != host ||
      reread->percentEncodedQuery != percentEncodedQuery) {
    return std::nullopt;
  }
  return text;
}

std::string URLComponents::decodedHost() const {
  if (!host) return {};
  std::string_view raw = *host;
  if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']') return std::string(raw.substr(1, raw.size() - 2));
  const std::string wrapped = "x://" + std::string(raw);  // the parsed view points into it
  const auto parsed = boost::urls::parse_uri(wrapped);
  return parsed ? std::string(parsed->host()) : std::string(raw);
}

bool URLComponents::isLoopbackHost() const {
  std::string name = decodedHost();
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
    if (index + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[index + 1]);
    const int low = hexValue(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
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
    if (!out.empty()) out += '&';
    out += percentEncoded(name, safe) + "=" + percentEncoded(value, safe);
  }
  return out;
}

}  // namespace kestrova
