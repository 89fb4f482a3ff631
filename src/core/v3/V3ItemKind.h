#pragma once

#include "core/records/ItemKind.h"
#include "core/records/WireEnum.h"

namespace kestrova {

// What a V3 item is. The index database and the provider store keep the kind as its position in
// this list, so the order never changes. Deliberately a type of its own, distinct from the sync
// records' ItemKind (whose cases lie in another order): the two never convert implicitly.
enum class V3ItemKind { folder = 0, package = 1, file = 2 };

template <>
struct WireEnumTraits<V3ItemKind> {
  static constexpr std::string_view name = "V3ItemKind";
  static constexpr std::array<std::pair<V3ItemKind, std::string_view>, 3> cases{{
      {V3ItemKind::folder, "folder"},
      {V3ItemKind::package, "package"},
      {V3ItemKind::file, "file"},
  }};
};

// The same kind in the other list.
constexpr V3ItemKind v3ItemKind(ItemKind kind) {
  switch (kind) {
    case ItemKind::folder:
      return V3ItemKind::folder;
    case ItemKind::package:
      return V3ItemKind::package;
    case ItemKind::file:
      break;
  }
  return V3ItemKind::file;
}

constexpr ItemKind itemKind(V3ItemKind kind) {
  switch (kind) {
    case V3ItemKind::folder:
      return ItemKind::folder;
    case V3ItemKind::package:
      return ItemKind::package;
    case V3ItemKind::file:
      break;
  }
  return ItemKind::file;
}

}  // namespace kestrova
