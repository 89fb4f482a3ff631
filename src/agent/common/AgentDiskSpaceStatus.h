#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// Free space of the volume holding the state folder, as the disk monitor last measured it: the
// "disk" block of status.json and the LAN status documents. `freeBytes` is absent after a failed
// measurement; `checkedAt` is absent until the first one.
struct AgentDiskSpaceStatus {
  std::string path;
  std::optional<std::int64_t> freeBytes;
  std::int64_t thresholdBytes = 0;
  bool low = false;
  std::optional<Date> checkedAt;

  friend bool operator==(const AgentDiskSpaceStatus&, const AgentDiskSpaceStatus&) = default;
};

JsonValue encodeJson(const AgentDiskSpaceStatus& status, const JsonFormat& format);
AgentDiskSpaceStatus decodeJson(const JsonReader& reader, JsonTag<AgentDiskSpaceStatus>);

}  // namespace kestrova
