#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/WireEnum.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// Where one invitation stands, as the tray polls it. States only move forward: pending becomes
// paired, expired or superseded, and those are final. locked is part of the vocabulary the tray
// reads but nothing sets it; unknown is only ever an answer (never issued, or evicted).
struct AgentPairingInviteStatus {
  enum class State { pending, paired, expired, locked, superseded, unknown };

  std::string inviteID;
  State state = State::unknown;
  std::optional<Date> expiresAt;
  std::int64_t failedAttempts = 0;
  std::optional<std::string> deviceID;
  std::optional<std::string> deviceName;

  friend bool operator==(const AgentPairingInviteStatus&, const AgentPairingInviteStatus&) = default;
};

template <>
struct WireEnumTraits<AgentPairingInviteStatus::State> {
  using State = AgentPairingInviteStatus::State;
  static constexpr std::string_view name = "State";
  static constexpr std::array<std::pair<State, std::string_view>, 6> cases{{
      {State::pending, "pending"},
      {State::paired, "paired"},
      {State::expired, "expired"},
      {State::locked, "locked"},
      {State::superseded, "superseded"},
      {State::unknown, "unknown"},
  }};
};

// Keys equal the field names; absent optionals are left out.
JsonValue encodeJson(const AgentPairingInviteStatus& status, const JsonFormat& format);
AgentPairingInviteStatus decodeJson(const JsonReader& reader, JsonTag<AgentPairingInviteStatus>);

}  // namespace kestrova
