/*
 * Converts the relay status to and from JSON, with both flags required and the other fields
 * optional in each direction.
 */
#include "agent/relay/AgentRelayStatus.h"

namespace kestrova {

JsonValue encodeJson(const AgentRelayStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("configured", status.configured)
      .add("connected", status.connected)
      .addIfPresent("tunnelID", status.tunnelID)
      .addIfPresent("bridgeTokenExpiresAt", status.bridgeTokenExpiresAt)
      .addIfPresent("lastError", status.lastError)
      .build();
}

// The key names must stay the same as in encodeJson(). A key that was left out comes back as an
// empty optional, so an absent value survives the round trip.
AgentRelayStatus decodeJson(const JsonReader& reader, JsonTag<AgentRelayStatus>) {
  AgentRelayStatus status;
  status.configured = reader.decode<bool>("configured");
  status.connected = reader.decode<bool>("connected");
  status.tunnelID = reader.decodeIfPresent<std::string>("tunnelID");
  status.bridgeTokenExpiresAt = reader.decodeIfPresent<Date>("bridgeTokenExpiresAt");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  return status;
}

}  // namespace kestrova
