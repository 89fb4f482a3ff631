#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// An absolute URL split into its parts, every part kept in its percent-encoded form, so that a
// caller can swap the path or the query and form the URL again without anything being decoded or
// normalised on the way. Parsing follows RFC 3986 (Boost.URL underneath).
struct URLComponents {
  std::string scheme;                        // as written
  std::optional<std::string> userInfo;       // percent-encoded, without "@"
  std::optional<std::string> host;           // percent-encoded; "[...]" for IPv6
  std::optional<std::string> port;           // digits as written
  std::string percentEncodedPath;
  std::optional<std::string> percentEncodedQuery;     // without "?"
  std::optional<std::string> percentEncodedFragment;  // without "#"

  // Nothing when `text` is not a URL with a scheme.
  static std::optional<URLComponents> parse(std::string_view text);

  // `reference` (absolute, or relative such as "/ctl" or "ctl?x") resolved against the absolute
  // URL `base` as RFC 3986 says; nothing when either does not parse.
  static std::optional<std::string> resolved(std::string_view base, std::string_view reference);

  // The URL these parts form; nothing when they do not form a valid one (a path that is not
  // percent-encoded, a relative path beside a host, ...).
  std::optional<std::string> string() const;

  // The host without IPv6 brackets, percent-decoded; empty when there is none.
  std::string decodedHost() const;
  // True for "localhost", 127.0.0.0/8 and ::1.
  bool isLoopbackHost() const;
  // True for hosts of the local network: loopback, "localhost" and names ending ".local" (any
  // case), IPv4 addresses in 10/8, 169.254/16, 172.16/12 and 192.168/16, IPv6 link-local fe80::/10
  // and unique-local fc00::/7. Only literal addresses count: a host name is never looked up.
  bool isPrivateOrLocalHost() const;

  // `text` with every byte outside the ASCII letters, digits and "-._~" and `alsoAllowed`
  // written as %XX (upper-case hex).
  static std::string percentEncoded(std::string_view text, std::string_view alsoAllowed = {});
  // `text` with every %XX written as its byte; nothing when a "%" is not followed by two hex digits.
  static std::optional<std::string> percentDecoded(std::string_view text);
  // "name=value&..." with names and values percent-encoded so that "&", "=", "+" and "#" inside
  // them stay data.
  static std::string encodedQuery(const std::vector<std::pair<std::string, std::string>>& items);

 private:
  static std::optional<URLComponents> parseWithNamedHost(std::string_view text);
};

}  // namespace kestrova
