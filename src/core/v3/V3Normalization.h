#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// The Unicode normalization form under which a root's file system stores and measures names.
enum class V3Normalization { nfc, nfd, none };

template <>
struct WireEnumTraits<V3Normalization> {
  static constexpr std::string_view name = "V3Normalization";
  static constexpr std::array<std::pair<V3Normalization, std::string_view>, 3> cases{{
      {V3Normalization::nfc, "nfc"},
      {V3Normalization::nfd, "nfd"},
      {V3Normalization::none, "none"},
  }};
};

}  // namespace kestrova
