#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/common/AgentIdleSleepStatus.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// One run of the listener recovery after a wake or a network change.
struct AgentWakeRecoveryStatus {
  std::string trigger;  // "wake" or "network-change"
  Date completedAt;
  bool httpListenerHealthy = false;
  bool httpListenerRebound = false;
  std::optional<bool> httpsListenerHealthy;  // absent when the run gave no verdict on HTTPS
  bool httpsListenerRebound = false;
  std::optional<std::string> listenerError;  // the run's errors joined by "; "
  std::int64_t catchUpChangedPathCount = 0;
  bool catchUpFullScanRequested = false;

  friend bool operator==(const AgentWakeRecoveryStatus&, const AgentWakeRecoveryStatus&) = default;
};

// The agent's sleep and wake history: the "power" block of status.json and power-state.json.
struct AgentPowerStatus {
  std::string state = "awake";  // "awake", "sleeping" or "waking"
  std::optional<Date> lastSleepAt;
  std::optional<Date> lastWakeAt;
  double uptimeSinceWake = 0;  // seconds
  std::int64_t wakeCount = 0;
  std::optional<AgentWakeRecoveryStatus> lastRecovery;
  std::optional<AgentIdleSleepStatus> idleSleep;

  friend bool operator==(const AgentPowerStatus&, const AgentPowerStatus&) = default;
};

JsonValue encodeJson(const AgentWakeRecoveryStatus& status, const JsonFormat& format);
AgentWakeRecoveryStatus decodeJson(const JsonReader& reader, JsonTag<AgentWakeRecoveryStatus>);
JsonValue encodeJson(const AgentPowerStatus& status, const JsonFormat& format);
AgentPowerStatus decodeJson(const JsonReader& reader, JsonTag<AgentPowerStatus>);

}  // namespace kestrova
