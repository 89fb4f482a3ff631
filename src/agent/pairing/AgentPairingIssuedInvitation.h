#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/pairing/DirectPairingEndpoint.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// What the tray gets for a new invitation: its identifier (to ask for its state), the invitation
// text it shows as a QR code, and when and where it is good.
struct AgentPairingIssuedInvitation {
  std::string inviteID;
  std::string type;     // always "kestrova-pairing-v2"
  std::string payload;  // "kestrova-pairing-v2:" + base64url of the binary invitation
  Date expiresAt;       // whole seconds
  std::vector<DirectPairingEndpoint> endpoints;

  friend bool operator==(const AgentPairingIssuedInvitation&, const AgentPairingIssuedInvitation&) = default;
};

// The body of the tray's invitation request: extra public host names to offer.
struct AgentPairingInviteRequest {
  std::optional<std::vector<std::string>> publicHosts;

  friend bool operator==(const AgentPairingInviteRequest&, const AgentPairingInviteRequest&) = default;
};

// Keys equal the field names; absent optionals are left out.
JsonValue encodeJson(const AgentPairingIssuedInvitation& invitation, const JsonFormat& format);
AgentPairingIssuedInvitation decodeJson(const JsonReader& reader, JsonTag<AgentPairingIssuedInvitation>);
JsonValue encodeJson(const AgentPairingInviteRequest& request, const JsonFormat& format);
AgentPairingInviteRequest decodeJson(const JsonReader& reader, JsonTag<AgentPairingInviteRequest>);

}  // namespace kestrova
