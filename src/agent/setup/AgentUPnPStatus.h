#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/WireEnum.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The outcome word of one port-mapping pass.
enum class AgentUPnPResult { ok, added, replaced, error };

template <>
struct WireEnumTraits<AgentUPnPResult> {
  static constexpr std::string_view name = "AgentUPnPResult";
  static constexpr std::array<std::pair<AgentUPnPResult, std::string_view>, 4> cases{{
      {AgentUPnPResult::ok, "ok"},
      {AgentUPnPResult::added, "added"},
      {AgentUPnPResult::replaced, "replaced"},
      {AgentUPnPResult::error, "error"},
  }};
};

// The router port mapping as the LAN status document reports it ("upnp"). Absent optionals are
// left out; decoding requires only "enabled".
struct AgentUPnPStatus {
  bool enabled = false;
  std::optional<AgentUPnPResult> lastResult;
  std::optional<Date> lastCheckedAt;
  std::optional<std::string> lastTrigger;  // "start", "hourly", "network-change" or "retry"
  std::optional<std::string> lastError;
  std::optional<std::string> externalIP;
  std::optional<std::string> internalClient;
  std::optional<std::int64_t> externalPort;
  std::optional<std::int64_t> internalPort;
  std::optional<std::int64_t> leaseSeconds;  // 0: permanent
  std::optional<std::string> controlURL;

  friend bool operator==(const AgentUPnPStatus&, const AgentUPnPStatus&) = default;
};

JsonValue encodeJson(const AgentUPnPStatus& status, const JsonFormat& format);
AgentUPnPStatus decodeJson(const JsonReader& reader, JsonTag<AgentUPnPStatus>);

}  // namespace kestrova
