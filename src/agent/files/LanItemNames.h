#pragma once

#include <string_view>

#include "core/records/ItemKind.h"
#include "core/v3/V3ItemKind.h"
#include "core/v3/V3NameRules.h"

namespace kestrova {

// The name check of the path-based routes that give an item a name: create, create by upload, move
// and rename. It is the V3 routes' check (V3NameRules::problemForNewName), so a name one road
// refuses the other refuses too; each problem is answered with its route message, as a
// LanFileAPIServerRouteError badRequest:
//   empty, ".", "..", or holding "/"             "invalid item name"
//   another forbidden character (NUL, controls)  "invalid item name: control characters are not allowed"
//   too long (UTF-8 bytes in the rules' form)    "invalid item name: longer than 255 UTF-8 bytes"
//   hidden                                       "invalid item name: names starting with "." are hidden
//                                                 on this computer and would not sync"
//   an excluded folder name                      "name is not allowed on this root"
// The number in the length message is the rules' maxNameBytes. Pure; safe from any thread.
struct LanItemNames {
  // Against the rules of the item's root.
  static void check(std::string_view name, V3ItemKind kind, const V3NameRules& rules);
  // Against the rules every root announces (V3NameRules::apfsDefault with the default excluded
  // names), for routes that do not know the root's own.
  static void check(std::string_view name, V3ItemKind kind);

  static V3ItemKind v3Kind(ItemKind kind);
};

}  // namespace kestrova
