/*
 * Translates the UPnP status between its struct and its JSON object, one function for each
 * direction. Both spell out the same eleven keys and nothing but that spelling ties them together,
 * so a field added or renamed on one side has to change on the other too, or a written document no
 * longer reads back to an equal struct.
 */
#include "agent/setup/AgentUPnPStatus.h"

namespace kestrova {

JsonValue encodeJson(const AgentUPnPStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("enabled", status.enabled)
      .addIfPresent("lastResult", status.lastResult)
      .addIfPresent("lastCheckedAt", status.lastCheckedAt)
      .addIfPresent("lastTrigger", status.lastTrigger)
      .addIfPresent("lastError", status.lastError)
      .addIfPresent("externalIP", status.externalIP)
      .addIfPresent("internalClient", status.internalClient)
      .addIfPresent("externalPort", status.externalPort)
      .addIfPresent("internalPort", status.internalPort)
      .addIfPresent("leaseSeconds", status.leaseSeconds)
      .addIfPresent("controlURL", status.controlURL)
      .build();
}

AgentUPnPStatus decodeJson(const JsonReader& reader, JsonTag<AgentUPnPStatus>) {
  AgentUPnPStatus status;
  status.enabled = reader.decode<bool>("enabled");
  status.lastResult = reader.decodeIfPresent<AgentUPnPResult>("lastResult");
  status.lastCheckedAt = reader.decodeIfPresent<Date>("lastCheckedAt");
  status.lastTrigger = reader.decodeIfPresent<std::string>("lastTrigger");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  status.externalIP = reader.decodeIfPresent<std::string>("externalIP");
  status.internalClient = reader.decodeIfPresent<std::string>("internalClient");
  // No range is applied here to the ports or the lease, so a caller that narrows one to 16 bits
  // has to check it first.
  status.externalPort = reader.decodeIfPresent<std::int64_t>("externalPort");
  status.internalPort = reader.decodeIfPresent<std::int64_t>("internalPort");
  status.leaseSeconds = reader.decodeIfPresent<std::int64_t>("leaseSeconds");
  status.controlURL = reader.decodeIfPresent<std::string>("controlURL");
  return status;
}

}  // namespace kestrova
