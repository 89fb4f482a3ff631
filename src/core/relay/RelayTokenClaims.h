#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// What a relay token says about itself. A token is "v1.<claims>.<signature>", the claims being
// base64url (padding optional) of a JSON object with "scope", "tunnelID", "targetDeviceID" (strings)
// and "iat", "exp" (numbers of seconds since 1970, fractions truncated). The signature belongs to
// the relay service: nothing here verifies a token or trusts its claims beyond the two times.
struct RelayTokenClaims {
  std::string scope;
  std::string tunnelID;
  std::string targetDeviceID;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;

  // Nothing unless the token has exactly three parts, the first "v1", and claims of that form.
  static std::optional<RelayTokenClaims> fromToken(std::string_view token);

  friend bool operator==(const RelayTokenClaims&, const RelayTokenClaims&) = default;
};

}  // namespace kestrova
