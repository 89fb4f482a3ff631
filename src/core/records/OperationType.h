#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// What a journalled operation did to an item. (`delete_`: the wire text is "delete".)
enum class OperationType { create, modify, rename, move, delete_ };

template <>
struct WireEnumTraits<OperationType> {
  static constexpr std::string_view name = "OperationType";
  static constexpr std::array<std::pair<OperationType, std::string_view>, 5> cases{{
      {OperationType::create, "create"},
      {OperationType::modify, "modify"},
      {OperationType::rename, "rename"},
      {OperationType::move, "move"},
      {OperationType::delete_, "delete"},
  }};
};

}  // namespace kestrova
