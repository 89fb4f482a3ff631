/*
 * Converts one scan's timing record to JSON and back, with the same six keys on both sides.
 */
#include "agent/common/AgentProviderScanStatus.h"

namespace kestrova {

// Every field is written, zeros and false included, because the decoder treats none as optional: a
// full scan still carries "changedPathCount" 0.
JsonValue encodeJson(const AgentProviderScanStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("kind", status.kind)
      .add("startedAt", status.startedAt)
      .add("durationMilliseconds", status.durationMilliseconds)
      .add("changedPathCount", status.changedPathCount)
      .add("rescannedDirectoryCount", status.rescannedDirectoryCount)
      .add("wroteSnapshot", status.wroteSnapshot)
      .build();
}

// A new field read with decode() here would make documents written before it unreadable;
// decodeIfPresent() would accept them.
AgentProviderScanStatus decodeJson(const JsonReader& reader, JsonTag<AgentProviderScanStatus>) {
  AgentProviderScanStatus status;
  status.kind = reader.decode<std::string>("kind");
  status.startedAt = reader.decode<Date>("startedAt");
  status.durationMilliseconds = reader.decode<std::int64_t>("durationMilliseconds");
  status.changedPathCount = reader.decode<std::int64_t>("changedPathCount");
  status.rescannedDirectoryCount = reader.decode<std::int64_t>("rescannedDirectoryCount");
  status.wroteSnapshot = reader.decode<bool>("wroteSnapshot");
  return status;
}

}  // namespace kestrova
