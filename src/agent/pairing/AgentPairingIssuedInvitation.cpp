/*
 * Converts the tray's invitation request, and the invitation it gets back, to and from JSON, each
 * pair of functions sharing its own keys.
 */
#include "agent/pairing/AgentPairingIssuedInvitation.h"

namespace kestrova {

JsonValue encodeJson(const AgentPairingIssuedInvitation& invitation, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("inviteID", invitation.inviteID)
      .add("type", invitation.type)
      .add("payload", invitation.payload)
      .add("expiresAt", invitation.expiresAt)
      .add("endpoints", invitation.endpoints)
      .build();
}

AgentPairingIssuedInvitation decodeJson(const JsonReader& reader, JsonTag<AgentPairingIssuedInvitation>) {
  AgentPairingIssuedInvitation invitation;
  invitation.inviteID = reader.decode<std::string>("inviteID");
  invitation.type = reader.decode<std::string>("type");
  invitation.payload = reader.decode<std::string>("payload");
  invitation.expiresAt = reader.decode<Date>("expiresAt");
  invitation.endpoints = reader.decode<std::vector<DirectPairingEndpoint>>("endpoints");
  return invitation;
}

JsonValue encodeJson(const AgentPairingInviteRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format).addIfPresent("publicHosts", request.publicHosts).build();
}

AgentPairingInviteRequest decodeJson(const JsonReader& reader, JsonTag<AgentPairingInviteRequest>) {
  AgentPairingInviteRequest request;
  // A missing key leaves publicHosts without a value, which is distinct from an empty list. The
  // coordinator's issueInvitation takes a plain list, so whoever passes the hosts on has to settle
  // what a missing value becomes.
  request.publicHosts = reader.decodeIfPresent<std::vector<std::string>>("publicHosts");
  return request;
}

}  // namespace kestrova
