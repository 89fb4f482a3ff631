#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// How a relay bridge reports itself (status.json's "relayBridge"). The long-poll bridge leaves the
// three disconnect and connection fields absent.
struct DirectRelayOriginBridgeStatus {
  bool enabled = false;
  bool running = false;
  std::string relayBaseURL;
  std::string tunnelID;
  std::string targetDeviceID;
  std::string localOriginBaseURL;
  std::int64_t bridgedRequestCount = 0;
  std::optional<std::string> lastRequestID;
  std::optional<std::string> lastError;
  std::optional<std::string> lastDisconnectReason;
  std::optional<Date> lastDisconnectAt;
  std::optional<std::int64_t> connectionCount;

  friend bool operator==(const DirectRelayOriginBridgeStatus&, const DirectRelayOriginBridgeStatus&) = default;
};

JsonValue encodeJson(const DirectRelayOriginBridgeStatus& status, const JsonFormat& format);
DirectRelayOriginBridgeStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayOriginBridgeStatus>);

}  // namespace kestrova
