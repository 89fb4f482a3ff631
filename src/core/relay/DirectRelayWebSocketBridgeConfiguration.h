#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/relay/DirectRelaySpoolDirectory.h"

namespace kestrova {

// What one WebSocket relay bridge is fixed to for its life. The durations default to what the
// agent runs with; tests shorten them.
struct DirectRelayWebSocketBridgeConfiguration {
  std::string relayBaseURL;        // https/wss anywhere; http/ws only to a loopback host
  std::string tunnelID;
  std::string targetDeviceID;      // this machine's DeviceID text on the relay
  std::string bridgeToken;         // used when the bridge has no token provider
  std::string localOriginBaseURL;  // the agent's own plain listener, e.g. "http://127.0.0.1:8080"
  std::chrono::milliseconds originRequestTimeout{60'000};
  std::chrono::milliseconds pingInterval{25'000};  // from one pong to the next ping
  std::chrono::milliseconds pongTimeout{20'000};
  std::chrono::milliseconds initialReconnectDelay{1'000};
  std::chrono::milliseconds maxReconnectDelay{60'000};
  // The spools live in "kestrova-relay-spool" inside this folder: the agent's own state folder,
  // never a temporary folder that other local users share.
  std::filesystem::path spoolParentDirectory;
  DirectRelaySpoolLimits spoolLimits;

  // The handshake's time-out: the largest of 60 s, 3 x pingInterval and 2 x pongTimeout.
  std::chrono::milliseconds handshakeTimeout() const {
    return std::max({std::chrono::milliseconds(60'000), 3 * pingInterval, 2 * pongTimeout});
  }
};

}  // namespace kestrova
