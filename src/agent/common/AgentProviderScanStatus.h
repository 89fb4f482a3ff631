#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The timing of the latest snapshot scan (status.json's "lastProviderScan").
struct AgentProviderScanStatus {
  std::string kind;  // "full" or "partial"
  Date startedAt;
  std::int64_t durationMilliseconds = 0;  // truncated toward zero
  std::int64_t changedPathCount = 0;      // 0 for a full scan
  std::int64_t rescannedDirectoryCount = 0;
  bool wroteSnapshot = false;

  friend bool operator==(const AgentProviderScanStatus&, const AgentProviderScanStatus&) = default;
};

JsonValue encodeJson(const AgentProviderScanStatus& status, const JsonFormat& format);
AgentProviderScanStatus decodeJson(const JsonReader& reader, JsonTag<AgentProviderScanStatus>);

}  // namespace kestrova
