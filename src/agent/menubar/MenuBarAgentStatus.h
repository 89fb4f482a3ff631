#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/LanAPIAgentBuildPayload.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The part of the agent's status document the tray reads. Only `status` is required; every other
// key may be absent or null (both read as absent), a present key of the wrong JSON type makes the
// whole document undecodable, and keys not listed are ignored. Dates are ISO-8601. Decoded only,
// never written.
struct MenuBarAgentStatus {
  struct RootAccess {
    std::string path;
    std::optional<bool> securityScopedBookmarkProvided;
    std::optional<bool> securityScopedAccessActive;
    std::optional<std::string> error;

    friend bool operator==(const RootAccess&, const RootAccess&) = default;
  };

  struct Transport {
    std::optional<std::int64_t> httpsPort;
    std::optional<bool> httpsRunning;

    friend bool operator==(const Transport&, const Transport&) = default;
  };

  struct Disk {
    std::optional<std::int64_t> freeBytes;
    std::optional<std::int64_t> thresholdBytes;
    std::optional<bool> low;

    friend bool operator==(const Disk&, const Disk&) = default;
  };

  // The agent's relay bridge ("relay"): whether one is configured and connected.
  struct Relay {
    std::optional<bool> configured;
    std::optional<bool> connected;

    friend bool operator==(const Relay&, const Relay&) = default;
  };

  // version, build and gitCommit, each optional.
  using Build = LanAPIAgentBuildPayload;

  std::string status;  // "ok" when the agent serves normally
  std::optional<std::int64_t> itemCount;
  std::optional<Date> generatedAt;
  std::optional<Date> agentHeartbeatAt;
  std::optional<std::int64_t> selectedRootCount;
  std::optional<std::vector<RootAccess>> rootAccess;
  std::optional<Transport> transport;
  std::optional<bool> diskLow;
  std::optional<Disk> disk;
  std::optional<std::string> powerState;  // "sleeping", "waking" or "awake"
  std::optional<Date> lastWakeAt;
  std::optional<double> uptimeSinceWake;  // seconds
  std::optional<Build> agent;
  std::optional<Relay> relay;
  std::optional<Date> lastRequestAt;  // the agent's document does not carry it

  friend bool operator==(const MenuBarAgentStatus&, const MenuBarAgentStatus&) = default;

  // The document family's settings: ISO-8601 dates.
  static JsonFormat jsonFormat();
};

MenuBarAgentStatus::RootAccess decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::RootAccess>);
MenuBarAgentStatus::Transport decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::Transport>);
MenuBarAgentStatus::Disk decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::Disk>);
MenuBarAgentStatus::Relay decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::Relay>);
MenuBarAgentStatus decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus>);

}  // namespace kestrova
