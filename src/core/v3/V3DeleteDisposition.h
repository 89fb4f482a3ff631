#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// What deleting an item of a root does to the file on the sharing computer.
enum class V3DeleteDisposition { originTrash, permanent };

template <>
struct WireEnumTraits<V3DeleteDisposition> {
  static constexpr std::string_view name = "V3DeleteDisposition";
  static constexpr std::array<std::pair<V3DeleteDisposition, std::string_view>, 2> cases{{
      {V3DeleteDisposition::originTrash, "originTrash"},
      {V3DeleteDisposition::permanent, "permanent"},
  }};
};

}  // namespace kestrova
