/*
 * Turns what V3NameRules finds wrong with a new name into the badRequest its route answers with; a
 * name without a problem just returns.
 */
#include "agent/files/LanItemNames.h"

#include <string>

#include "agent/server/LanFileAPIServerRouteError.h"

namespace kestrova {

void LanItemNames::check(std::string_view name, V3ItemKind kind, const V3NameRules& rules) {
  using Refusal = LanFileAPIServerRouteError;
  const auto problem = rules.problemForNewName(name, kind);
  if (!problem) return;
  switch (*problem) {
    case V3NameProblem::empty:
    case V3NameProblem::dotName: throw Refusal::badRequest("invalid item name");
    case V3NameProblem::forbiddenCharacter:
      // A slash and a control character give the same problem, so the name is searched again to
      // choose the message: "a/b" gets the plain one, even if it also holds a NUL.
      if (name.find('/') != std::string_view::npos) throw Refusal::badRequest("invalid item name");
      throw Refusal::badRequest("invalid item name: control characters are not allowed");
    case V3NameProblem::tooLong:
      throw Refusal::badRequest("invalid item name: longer than " + std::to_string(rules.maxNameBytes) +
                                   " UTF-8 bytes");
    case V3NameProblem::hidden:
      throw Refusal::badRequest(
          "invalid item name: names starting with \".\" are hidden on this computer and would not sync");
    case V3NameProblem::excluded: throw Refusal::badRequest("name is not allowed on this root");
  }
  // Reached only by a value outside the cases above; throwing keeps such a name from passing as
  // good.
  throw Refusal::badRequest("invalid item name");
}

void LanItemNames::check(std::string_view name, V3ItemKind kind) {
  // Built once, on the first call; C++ makes this initialisation safe between threads.
  static const V3NameRules announced = V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames());
  check(name, kind, announced);
}

V3ItemKind LanItemNames::v3Kind(ItemKind kind) {
  switch (kind) {
    case ItemKind::folder: return V3ItemKind::folder;
    case ItemKind::package: return V3ItemKind::package;
    case ItemKind::file: return V3ItemKind::file;
  }
  return V3ItemKind::file;
}

}  // namespace kestrova
