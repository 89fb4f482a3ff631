#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// Why a name breaks a root's name rules; the wire text travels as the detail of a nameInvalid error.
enum class V3NameProblem { empty, dotName, forbiddenCharacter, tooLong, hidden, excluded };

template <>
struct WireEnumTraits<V3NameProblem> {
  static constexpr std::string_view name = "V3NameProblem";
  static constexpr std::array<std::pair<V3NameProblem, std::string_view>, 6> cases{{
      {V3NameProblem::empty, "empty"},
      {V3NameProblem::dotName, "dotName"},
      {V3NameProblem::forbiddenCharacter, "forbiddenCharacter"},
      {V3NameProblem::tooLong, "tooLong"},
      {V3NameProblem::hidden, "hidden"},
      {V3NameProblem::excluded, "excluded"},
  }};
};

}  // namespace kestrova
