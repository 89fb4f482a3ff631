#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonReader.h"

namespace kestrova {

// The relay service's answer to a token request; keys equal the field names. Only issuedAt may be
// absent (or null). The token is a secret: it is never logged.
struct RelayMintedToken {
  std::string token;
  std::string scope;  // "bridge" or "relay"
  std::string tunnelID;
  std::string targetDeviceID;
  std::optional<std::int64_t> issuedAt;  // seconds since 1970
  std::int64_t expiresAt = 0;            // seconds since 1970

  friend bool operator==(const RelayMintedToken&, const RelayMintedToken&) = default;
};

RelayMintedToken decodeJson(const JsonReader& reader, JsonTag<RelayMintedToken>);

}  // namespace kestrova
