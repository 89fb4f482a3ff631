/*
 * Copies registry records into the form the tray sees and converts that form, and the revoke
 * request, to and from JSON. Dates and text pass through unchanged, and a record's pendingUntil is
 * not carried over, so callers must sort out unconfirmed pairings first.
 */
#include "agent/pairing/AgentPairedDevicePayload.h"

namespace kestrova {

// The values are matched to the fields by position. The first three are all strings, so a swap
// there or in the struct would still compile and mislabel them.
AgentPairedDevicePayload AgentPairedDevicePayload::from(const DirectDeviceRecord& record) {
  return {record.deviceID.rawValue(), record.displayName, std::string(rawValue(record.platform)),
          record.pairedAt,           record.lastSeenAt,  record.revokedAt};
}

JsonValue encodeJson(const AgentPairedDevicePayload& device, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("deviceID", device.deviceID)
      .add("displayName", device.displayName)
      .add("platform", device.platform)
      .add("pairedAt", device.pairedAt)
      .add("lastSeenAt", device.lastSeenAt)
      .addIfPresent("revokedAt", device.revokedAt)
      .build();
}

AgentPairedDevicePayload decodeJson(const JsonReader& reader, JsonTag<AgentPairedDevicePayload>) {
  AgentPairedDevicePayload device;
  device.deviceID = reader.decode<std::string>("deviceID");
  device.displayName = reader.decode<std::string>("displayName");
  device.platform = reader.decode<std::string>("platform");
  device.pairedAt = reader.decode<Date>("pairedAt");
  device.lastSeenAt = reader.decode<Date>("lastSeenAt");
  // Absent means the device has not been revoked.
  device.revokedAt = reader.decodeIfPresent<Date>("revokedAt");
  return device;
}

JsonValue encodeJson(const AgentRevokeDeviceRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("deviceID", request.deviceID).build();
}

AgentRevokeDeviceRequest decodeJson(const JsonReader& reader, JsonTag<AgentRevokeDeviceRequest>) {
  return {reader.decode<std::string>("deviceID")};
}

}  // namespace kestrova
