#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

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

  friend bool operator==(const DirectRelayCredentials&, const DirectRelayCredentials&) = default;
};

JsonValue encodeJson(const DirectRelayCredentials& credentials, const JsonFormat& format);
DirectRelayCredentials decodeJson(const JsonReader& reader, JsonTag<DirectRelayCredentials>);

}  // namespace kestrova
