#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// What a paired phone needs to reach this machine through the relay service
// (GET "/kestrova/v2/relay-credentials"). Keys equal the field names; expiresAt is seconds since 1970.
struct DirectRelayCredentials {
  std::string relayBaseURL;
  std::string tunnelID;
  std::string targetDeviceID;
  std::int64_t protocolVersion = 0;
  std::string relayToken;
  std::int64_t expiresAt = 0;

  static constexpr std::string_view path = "/kestrova/v2/relay-credentials";

  // The half-life rule of every relay credential: due from issuedAt + (expiresAt - issuedAt) / 2
  // (whole seconds, the half truncated) on, compared with `now` truncated to whole seconds; always
  // due without a positive lifetime. Never overflows, whatever the two values.
  static bool needsRefresh(std::int64_t issuedAt, std::int64_t expiresAt, Date now);

  friend bool operator==(const DirectRelayCredentials&, const DirectRelayCredentials&) = default;
};

JsonValue encodeJson(const DirectRelayCredentials& credentials, const JsonFormat& format);
// Requires all six keys with their types and a relayBaseURL that parses as an absolute URL; other
// keys are ignored. Throws JsonError.
DirectRelayCredentials decodeJson(const JsonReader& reader, JsonTag<DirectRelayCredentials>);

}  // namespace kestrova
