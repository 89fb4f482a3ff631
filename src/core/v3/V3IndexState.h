#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// Progress of the agent's folder index. The agent itself reports only crawling and ready; a
// receiver still accepts rebuilding.
enum class V3IndexState { crawling = 0, ready = 1, rebuilding = 2 };

template <>
struct WireEnumTraits<V3IndexState> {
  static constexpr std::string_view name = "V3IndexState";
  static constexpr std::array<std::pair<V3IndexState, std::string_view>, 3> cases{{
      {V3IndexState::crawling, "crawling"},
      {V3IndexState::ready, "ready"},
      {V3IndexState::rebuilding, "rebuilding"},
  }};
};

}  // namespace kestrova
