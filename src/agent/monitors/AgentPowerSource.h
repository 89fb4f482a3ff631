#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/records/WireEnum.h"

namespace kestrova {

// What powers the machine, as the idle-sleep controller sees it; anything but `ac` lets the
// machine idle-sleep.
enum class AgentPowerSource { ac, battery, ups, unknown };

template <>
struct WireEnumTraits<AgentPowerSource> {
  static constexpr std::string_view name = "AgentPowerSource";
  static constexpr std::array<std::pair<AgentPowerSource, std::string_view>, 4> cases{{
      {AgentPowerSource::ac, "ac"},
      {AgentPowerSource::battery, "battery"},
      {AgentPowerSource::ups, "ups"},
      {AgentPowerSource::unknown, "unknown"},
  }};
};

}  // namespace kestrova
