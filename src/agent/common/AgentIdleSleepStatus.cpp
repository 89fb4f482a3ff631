/*
 * Converts the idle-sleep state to and from JSON under one set of key names, with the time of the
 * last change and the last error as the optional parts.
 */
#include "agent/common/AgentIdleSleepStatus.h"

namespace kestrova {

JsonValue encodeJson(const AgentIdleSleepStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("enabled", status.enabled)
      .add("prevented", status.prevented)
      .add("powerSource", status.powerSource)
      .addIfPresent("lastChangeAt", status.lastChangeAt)
      .addIfPresent("lastError", status.lastError)
      .build();
}

AgentIdleSleepStatus decodeJson(const JsonReader& reader, JsonTag<AgentIdleSleepStatus>) {
  AgentIdleSleepStatus status;
  status.enabled = reader.decode<bool>("enabled");
  status.prevented = reader.decode<bool>("prevented");
  // Taken over as plain text: a word other than the known power sources is kept as it stands, not
  // replaced by "unknown".
  status.powerSource = reader.decode<std::string>("powerSource");
  status.lastChangeAt = reader.decodeIfPresent<Date>("lastChangeAt");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  return status;
}

}  // namespace kestrova
