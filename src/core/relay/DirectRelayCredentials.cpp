/*
 * Converts relay credentials to and from JSON and decides when they are due for renewal. Decoding
 * reads the keys one after another and throws at the first that is missing or malformed, so a
 * caller never receives half-filled credentials.
 */
#include "core/relay/DirectRelayCredentials.h"

#include <numeric>

#include "platform/json/JsonError.h"
#include "platform/net/URLComponents.h"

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
  // The parse is only a check; the text itself is kept as it was received.
  if (!URLComponents::parse(credentials.relayBaseURL)) {
    throw JsonError(JsonError::Kind::dataCorrupted, reader["relayBaseURL"].codingPath(), "not a URL");
  }
  credentials.tunnelID = reader.decode<std::string>("tunnelID");
  credentials.targetDeviceID = reader.decode<std::string>("targetDeviceID");
  credentials.protocolVersion = reader.decode<std::int64_t>("protocolVersion");
  credentials.relayToken = reader.decode<std::string>("relayToken");
  credentials.expiresAt = reader.decode<std::int64_t>("expiresAt");
  return credentials;
}

}  // namespace kestrova

namespace kestrova {

bool DirectRelayCredentials::needsRefresh(std::int64_t issuedAt, std::int64_t expiresAt, Date now) {
  // Beyond catching an empty lifetime, this ensures that issuedAt is the smaller value, on which
  // the rounding below relies.
  if (issuedAt >= expiresAt) return true;
  // midpoint() rounds toward its first argument, which here is the truncated half of the lifetime,
  // and cannot overflow where expiresAt - issuedAt would.
  const std::int64_t refreshAt = std::midpoint(issuedAt, expiresAt);
  // For credentials issued at 1000 and expiring at 1005, refreshAt is 1002. A time of 1001.9
  // counts as 1001 and is not due; 1002.0 is.
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return refreshAt <= nowSeconds;
}

}  // namespace kestrova
