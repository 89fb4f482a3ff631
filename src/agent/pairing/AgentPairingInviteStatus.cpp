/*
 * Maps an invitation's status to JSON and back under one set of six keys, so a key renamed in one
 * function must be renamed in the other too.
 */
#include "agent/pairing/AgentPairingInviteStatus.h"

namespace kestrova {

JsonValue encodeJson(const AgentPairingInviteStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("inviteID", status.inviteID)
      .add("state", status.state)
      .addIfPresent("expiresAt", status.expiresAt)
      .add("failedAttempts", status.failedAttempts)
      .addIfPresent("deviceID", status.deviceID)
      .addIfPresent("deviceName", status.deviceName)
      .build();
}

AgentPairingInviteStatus decodeJson(const JsonReader& reader, JsonTag<AgentPairingInviteStatus>) {
  AgentPairingInviteStatus status;
  status.inviteID = reader.decode<std::string>("inviteID");
  status.state = reader.decode<AgentPairingInviteStatus::State>("state");
  // An unknown invitation has no expiry and no device, so these optional keys may be missing
  // without the status being malformed.
  status.expiresAt = reader.decodeIfPresent<Date>("expiresAt");
  status.failedAttempts = reader.decode<std::int64_t>("failedAttempts");
  status.deviceID = reader.decodeIfPresent<std::string>("deviceID");
  status.deviceName = reader.decodeIfPresent<std::string>("deviceName");
  return status;
}

}  // namespace kestrova
