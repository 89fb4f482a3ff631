#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/v3/V3ItemKind.h"
#include "core/v3/V3NameProblem.h"
#include "core/v3/V3Normalization.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The naming rules of the file system a root lives on. Both sides judge names with the same two
// operations: problem() before a name is created, sameName() to tell whether two names denote one
// directory entry. All normalisation and folding goes through UnicodeText.
struct V3NameRules {
  bool caseSensitive;
  V3Normalization normalization;     // the form names are stored and measured in
  std::string forbiddenCharacters;   // every Unicode scalar of this text is forbidden in a name
  std::int64_t maxNameBytes;         // UTF-8 bytes of the name in `normalization`'s form
  std::optional<std::string> hiddenPrefix;  // absent or empty: nothing is hidden
  std::vector<std::string> excludedDirectoryNames;  // folder and package names never served

  V3NameRules(bool caseSensitive, V3Normalization normalization, std::string forbiddenCharacters,
              std::int64_t maxNameBytes, std::optional<std::string> hiddenPrefix,
              std::vector<std::string> excludedDirectoryNames);

  // "node_modules", "DerivedData", "Pods", "__pycache__", ".git", ".build", ".venv", ".worktrees",
  // "build", "dist", "target", in this order.
  static const std::vector<std::string>& defaultExcludedDirectoryNames();

  // The rules of the sharing computer's own file system: case-insensitive, NFC, "/" and U+0000
  // forbidden, 255 bytes, hidden prefix ".", and the given excluded names.
  static V3NameRules apfsDefault(std::vector<std::string> excludedDirectoryNames);

  // The first problem of `name` as an item of `kind`, checked in this order: empty, dotName ("." or
  // ".."), forbiddenCharacter (scalar by scalar, before any normalisation), tooLong (more than
  // maxNameBytes after normalisation), hidden (the name's scalars begin with the prefix's), and, for
  // folders and packages only, excluded (NFC name equal to an NFC entry, always case-sensitive).
  // Nothing when the name is acceptable.
  std::optional<V3NameProblem> problem(std::string_view name, V3ItemKind kind) const;

  // The one check of every route that gives an item a name (create, upload, rename, move, on V3 and
  // on the path-based routes alike): problem(), with the control characters U+0001...U+001F and
  // U+007F also refused as forbiddenCharacter, in problem()'s order. No such name is ever made
  // here, whatever the file system would take; problem() alone judges names already on disk, which
  // are served as they are.
  std::optional<V3NameProblem> problemForNewName(std::string_view name, V3ItemKind kind) const;
  static bool isControlCharacter(char32_t scalar) { return scalar < 0x20 || scalar == 0x7F; }

  // Whether the two names denote the same entry. Each name's key is: NFC unless normalization is
  // none (NFC for nfd as well, so canonically equivalent names meet); then, for case-insensitive
  // rules, case-folded and, unless normalization is none, NFC again. Keys compare scalar for scalar.
  bool sameName(std::string_view left, std::string_view right) const;

  friend bool operator==(const V3NameRules&, const V3NameRules&) = default;

 private:
  std::string comparisonKey(std::string_view name) const;
};

JsonValue encodeJson(const V3NameRules& rules, const JsonFormat& format);
// Every key but "hiddenPrefix" is required.
V3NameRules decodeJson(const JsonReader& reader, JsonTag<V3NameRules>);

}  // namespace kestrova
