#include "core/relay/DirectRelayCredentials.h"

namespace kestrova {

JsonValue encodeJson(const DirectRelayCredentials& credentials, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("relayBaseURL", credentials.relayBaseURL)
      .add("tunnelID", credentials.tunnelID)
      .add("targetDeviceID", credentials.targetDeviceID)
      .add("protocolVersion", credentials.protocolVersion)
      .add("relayToken", credentials.relayToken)
      .add("expiresAt", credentials.expiresAt)
      .build();
}

DirectRelayCredentials decodeJson(const JsonReader& reader, JsonTag<DirectRelayCredentials>) {
  DirectRelayCredentials credentials;
  credentials.relayBaseURL = reader.decode<std::string>("relayBaseURL");
  credentials.tunnelID = reader.decode<std::string>("tunnelID");
  credentials.targetDeviceID = reader.decode<std::string>("targetDeviceID");
  credentials.protocolVersion = reader.decode<std::int64_t>("protocolVersion");
  credentials.relayToken = reader.decode<std::string>("relayToken");
  credentials.expiresAt = reader.decode<std::int64_t>("expiresAt");
  return credentials;
}

}  // namespace kestrova
