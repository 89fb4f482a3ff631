#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

// The gate both relay bridges apply before a relayed request reaches the agent's own loopback
// origin, where local-control and bearer-token routes live: relayed requests may only name
// versioned API routes, never climb out of them, and never carry credentials of the machine's own.
// No state; safe from any thread.
class DirectRelayOriginPolicy {
 public:
  // True when `path` starts with "/kestrova/v", then at least one ASCII digit, then "/".
  static bool isKestrovaAPIPath(std::string_view path);

  // Throws DirectRelayOriginBridgeError::invalidURL carrying the path when it is no API path, is
  // not validly percent-encoded for path characters, or holds a segment that decodes to "." or
  // "..", or to text with "/", "\" or NUL in it; carrying the query when a present, non-empty
  // query is not validly percent-encoded for query characters. Nothing is ever normalised.
  static void validateOriginTarget(std::string_view path, std::optional<std::string_view> query);

  // True for "authorization", any name starting "x-kestrova-relay-" and "x-kestrova-local-token",
  // in any letter case.
  static bool isBlockedRequestHeader(std::string_view name);
};

}  // namespace kestrova
