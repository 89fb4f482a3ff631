#pragma once

#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The idle-sleep controller's state, inside the power record. `powerSource` is "ac", "battery",
// "ups" or "unknown"; `lastError` is the last failure to take the inhibitor.
struct AgentIdleSleepStatus {
  bool enabled = false;
  bool prevented = false;
  std::string powerSource = "unknown";
  std::optional<Date> lastChangeAt;
  std::optional<std::string> lastError;

  friend bool operator==(const AgentIdleSleepStatus&, const AgentIdleSleepStatus&) = default;
};

JsonValue encodeJson(const AgentIdleSleepStatus& status, const JsonFormat& format);
AgentIdleSleepStatus decodeJson(const JsonReader& reader, JsonTag<AgentIdleSleepStatus>);

}  // namespace kestrova
