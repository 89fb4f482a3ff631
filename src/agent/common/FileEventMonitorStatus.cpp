/*
 * Turns the monitor status into JSON and back. The two functions are tied only by their key
 * strings, so a key changed in one must change in the other too. Both sides treat the last event
 * time, last error and pending path count as optional.
 */
#include "agent/common/FileEventMonitorStatus.h"

namespace kestrova {

JsonValue encodeJson(const FileEventMonitorStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("enabled", status.enabled)
      .add("watchedRoots", status.watchedRoots)
      .add("observedEventCount", status.observedEventCount)
      .add("pendingFileEvent", status.pendingFileEvent)
      .addIfPresent("lastEventAt", status.lastEventAt)
      .addIfPresent("lastError", status.lastError)
      .addIfPresent("pendingPathCount", status.pendingPathCount)
      .build();
}

FileEventMonitorStatus decodeJson(const JsonReader& reader, JsonTag<FileEventMonitorStatus>) {
  FileEventMonitorStatus status;
  status.enabled = reader.decode<bool>("enabled");
  status.watchedRoots = reader.decode<std::vector<std::string>>("watchedRoots");
  status.observedEventCount = reader.decode<std::int64_t>("observedEventCount");
  status.pendingFileEvent = reader.decode<bool>("pendingFileEvent");
  // A document without these three keys still decodes, leaving the fields empty.
  status.lastEventAt = reader.decodeIfPresent<Date>("lastEventAt");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  status.pendingPathCount = reader.decodeIfPresent<std::int64_t>("pendingPathCount");
  return status;
}

}  // namespace kestrova
