/*
 * Pairs the sleep and wake events with their wire texts.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/records/WireEnum.h"

namespace kestrova {

enum class AgentPowerEvent { willSleep, didWake };

template <>
struct WireEnumTraits<AgentPowerEvent> {
  static constexpr std::string_view name = "AgentPowerEvent";
  // A new enumerator needs its own entry here and a larger array size.
  static constexpr std::array<std::pair<AgentPowerEvent, std::string_view>, 2> cases{{
      {AgentPowerEvent::willSleep, "willSleep"},
      {AgentPowerEvent::didWake, "didWake"},
  }};
};

}  // namespace kestrova
