/*
 * Writes the agent's disk space record to JSON and reads it back, both sides using the same five
 * key names, so a renamed key must change in both.
 */
#include "agent/common/AgentDiskSpaceStatus.h"

namespace kestrova {

JsonValue encodeJson(const AgentDiskSpaceStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("path", status.path)
      .addIfPresent("freeBytes", status.freeBytes)
      .add("thresholdBytes", status.thresholdBytes)
      .add("low", status.low)
      .addIfPresent("checkedAt", status.checkedAt)
      .build();
}

AgentDiskSpaceStatus decodeJson(const JsonReader& reader, JsonTag<AgentDiskSpaceStatus>) {
  AgentDiskSpaceStatus status;
  status.path = reader.decode<std::string>("path");
  // Stays empty when the key is absent, so a failed measurement is not mistaken for 0 free bytes.
  status.freeBytes = reader.decodeIfPresent<std::int64_t>("freeBytes");
  status.thresholdBytes = reader.decode<std::int64_t>("thresholdBytes");
  status.low = reader.decode<bool>("low");
  status.checkedAt = reader.decodeIfPresent<Date>("checkedAt");
  return status;
}

}  // namespace kestrova
