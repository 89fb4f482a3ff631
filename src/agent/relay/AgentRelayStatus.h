#pragma once

#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The relay bridge as the LAN status document reports it ("relay"). Absent optionals are left out;
// the expiry is written in the date form of the embedding document.
struct AgentRelayStatus {
  bool configured = false;  // the configuration enables the relay bridge
  bool connected = false;   // the bridge holds a live connection to its tunnel
  std::optional<std::string> tunnelID;
  std::optional<Date> bridgeTokenExpiresAt;
  std::optional<std::string> lastError;

  // Both flags false, nothing else.
  static AgentRelayStatus notConfigured() { return {}; }

  friend bool operator==(const AgentRelayStatus&, const AgentRelayStatus&) = default;
};

JsonValue encodeJson(const AgentRelayStatus& status, const JsonFormat& format);
AgentRelayStatus decodeJson(const JsonReader& reader, JsonTag<AgentRelayStatus>);

}  // namespace kestrova
