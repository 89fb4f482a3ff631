#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The root file-event monitor (status.json's "fileEvents"). `lastError` says why no monitor runs:
// "disabled" when file events are off, else the failure.
struct FileEventMonitorStatus {
  bool enabled = false;
  std::vector<std::string> watchedRoots;  // sorted
  std::int64_t observedEventCount = 0;
  bool pendingFileEvent = false;
  std::optional<Date> lastEventAt;
  std::optional<std::string> lastError;
  std::optional<std::int64_t> pendingPathCount;

  friend bool operator==(const FileEventMonitorStatus&, const FileEventMonitorStatus&) = default;
};

JsonValue encodeJson(const FileEventMonitorStatus& status, const JsonFormat& format);
FileEventMonitorStatus decodeJson(const JsonReader& reader, JsonTag<FileEventMonitorStatus>);

}  // namespace kestrova
