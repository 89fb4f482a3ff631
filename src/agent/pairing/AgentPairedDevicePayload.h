#pragma once

#include <optional>
#include <string>

#include "core/transport/DirectDeviceRecord.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// One paired phone as the tray lists it: the registry record without its keys and session.
struct AgentPairedDevicePayload {
  std::string deviceID;
  std::string displayName;
  std::string platform;  // "mac", "iPhone", "iPad" or "unknown"
  Date pairedAt;
  Date lastSeenAt;
  std::optional<Date> revokedAt;

  static AgentPairedDevicePayload from(const DirectDeviceRecord& record);

  friend bool operator==(const AgentPairedDevicePayload&, const AgentPairedDevicePayload&) = default;
};

// The body of the tray's revoke request.
struct AgentRevokeDeviceRequest {
  std::string deviceID;

  friend bool operator==(const AgentRevokeDeviceRequest&, const AgentRevokeDeviceRequest&) = default;
};

// Keys equal the field names; absent optionals are left out.
JsonValue encodeJson(const AgentPairedDevicePayload& device, const JsonFormat& format);
AgentPairedDevicePayload decodeJson(const JsonReader& reader, JsonTag<AgentPairedDevicePayload>);
JsonValue encodeJson(const AgentRevokeDeviceRequest& request, const JsonFormat& format);
AgentRevokeDeviceRequest decodeJson(const JsonReader& reader, JsonTag<AgentRevokeDeviceRequest>);

}  // namespace kestrova
