#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// What an item is. A package is a folder that the file system marks as one document.
enum class ItemKind { file, folder, package };

template <>
struct WireEnumTraits<ItemKind> {
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::array<std::pair<ItemKind, std::string_view>, 3> cases{{
      {ItemKind::file, "file"},
      {ItemKind::folder, "folder"},
      {ItemKind::package, "package"},
  }};
};

}  // namespace kestrova
