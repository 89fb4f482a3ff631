#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/records/WireEnum.h"

namespace kestrova {

// The agent role's modes. The raw value is what status.json carries in "mode"; fromRawValue
// matches the five texts exactly and gives nothing for any other.
enum class AgentMode { run, once, status, authorizeRoot, printMacDeviceID };

template <>
struct WireEnumTraits<AgentMode> {
  static constexpr std::string_view name = "AgentMode";
  static constexpr std::array<std::pair<AgentMode, std::string_view>, 5> cases{{
      {AgentMode::run, "run"},
      {AgentMode::once, "once"},
      {AgentMode::status, "status"},
      {AgentMode::authorizeRoot, "authorize-root"},
      {AgentMode::printMacDeviceID, "print-mac-device-id"},
  }};
};

}  // namespace kestrova
