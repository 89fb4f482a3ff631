/*
 * Turns a bridge status into a JSON object and back. The two functions are mirror images over the
 * same twelve keys, so a key or type changed on one side has to change on the other, or a status
 * no longer comes back equal to the one that was written. Seven keys are written unconditionally
 * and the remaining five go through the optional path.
 */
#include "core/relay/DirectRelayOriginBridgeStatus.h"

namespace kestrova {

JsonValue encodeJson(const DirectRelayOriginBridgeStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("enabled", status.enabled)
      .add("running", status.running)
      .add("relayBaseURL", status.relayBaseURL)
      .add("tunnelID", status.tunnelID)
      .add("targetDeviceID", status.targetDeviceID)
      .add("localOriginBaseURL", status.localOriginBaseURL)
      .add("bridgedRequestCount", status.bridgedRequestCount)
      .addIfPresent("lastRequestID", status.lastRequestID)
      .addIfPresent("lastError", status.lastError)
      .addIfPresent("lastDisconnectReason", status.lastDisconnectReason)
      .addIfPresent("lastDisconnectAt", status.lastDisconnectAt)
      .addIfPresent("connectionCount", status.connectionCount)
      .build();
}

DirectRelayOriginBridgeStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayOriginBridgeStatus>) {
  DirectRelayOriginBridgeStatus status;
  status.enabled = reader.decode<bool>("enabled");
  status.running = reader.decode<bool>("running");
  status.relayBaseURL = reader.decode<std::string>("relayBaseURL");
  status.tunnelID = reader.decode<std::string>("tunnelID");
  status.targetDeviceID = reader.decode<std::string>("targetDeviceID");
  status.localOriginBaseURL = reader.decode<std::string>("localOriginBaseURL");
  status.bridgedRequestCount = reader.decode<std::int64_t>("bridgedRequestCount");
  // From here on the fields are std::optional, and reading them through decodeIfPresent lets a
  // status without disconnect or connection data still decode.
  status.lastRequestID = reader.decodeIfPresent<std::string>("lastRequestID");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  status.lastDisconnectReason = reader.decodeIfPresent<std::string>("lastDisconnectReason");
  status.lastDisconnectAt = reader.decodeIfPresent<Date>("lastDisconnectAt");
  status.connectionCount = reader.decodeIfPresent<std::int64_t>("connectionCount");
  return status;
}

}  // namespace kestrova
