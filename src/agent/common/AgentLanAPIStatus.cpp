/*
 * Turns the LAN listeners' status into its JSON block and back. The plain listener's fields are
 * written every time, while the three HTTPS ones are left out when they hold no value.
 */
#include "agent/common/AgentLanAPIStatus.h"

namespace kestrova {

JsonValue encodeJson(const AgentLanAPIStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("enabled", status.enabled)
      .add("host", status.host)
      .add("port", status.port)
      .add("running", status.running)
      .addIfPresent("httpsPort", status.httpsPort)
      .addIfPresent("httpsRunning", status.httpsRunning)
      .addIfPresent("tlsCertificateSHA256", status.tlsCertificateSHA256)
      .add("snapshotPath", status.snapshotPath)
      .add("requiresEncryptedTransport", status.requiresEncryptedTransport)
      .build();
}

AgentLanAPIStatus decodeJson(const JsonReader& reader, JsonTag<AgentLanAPIStatus>) {
  AgentLanAPIStatus status;
  status.enabled = reader.decode<bool>("enabled");
  status.host = reader.decode<std::string>("host");
  status.port = reader.decode<std::int64_t>("port");
  status.running = reader.decode<bool>("running");
  // The HTTPS values are read independently of one another, so a document may fill some and leave
  // others empty.
  status.httpsPort = reader.decodeIfPresent<std::int64_t>("httpsPort");
  status.httpsRunning = reader.decodeIfPresent<bool>("httpsRunning");
  status.tlsCertificateSHA256 = reader.decodeIfPresent<std::string>("tlsCertificateSHA256");
  status.snapshotPath = reader.decode<std::string>("snapshotPath");
  // Read as a required key, like `enabled`, so the struct's own defaults do not stand in for what
  // the document says.
  status.requiresEncryptedTransport = reader.decode<bool>("requiresEncryptedTransport");
  return status;
}

}  // namespace kestrova
