/*
 * Judges names against a root's rules and tells whether two names denote one entry. problem() runs
 * its checks in a fixed order and returns at the first that fails; problemForNewName() builds on
 * its result and adds the control characters. sameName() takes a separate path and compares a key
 * derived from each name. The methods only read the rules, so they can be called in any order.
 */
#include "core/v3/V3NameRules.h"

#include <algorithm>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Gives the form in which a name's length is measured; with none, the bytes are copied unchanged.
std::string inForm(std::string_view name, V3Normalization normalization) {
  switch (normalization) {
    case V3Normalization::nfc: return UnicodeText::nfc(name);
    case V3Normalization::nfd: return UnicodeText::nfd(name);
    case V3Normalization::none: return std::string(name);
  }
  // Reached only by a value outside the enumeration, which is then treated like none.
  return std::string(name);
}

}  // namespace

V3NameRules::V3NameRules(bool caseSensitive_, V3Normalization normalization_, std::string forbiddenCharacters_,
                         std::int64_t maxNameBytes_, std::optional<std::string> hiddenPrefix_,
                         std::vector<std::string> excludedDirectoryNames_)
    : caseSensitive(caseSensitive_),
      normalization(normalization_),
      forbiddenCharacters(std::move(forbiddenCharacters_)),
      maxNameBytes(maxNameBytes_),
      hiddenPrefix(std::move(hiddenPrefix_)),
      excludedDirectoryNames(std::move(excludedDirectoryNames_)) {}

const std::vector<std::string>& V3NameRules::defaultExcludedDirectoryNames() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::vector<std::string> names{"node_modules", "DerivedData", "Pods",  "__pycache__", ".git",  ".build",
                                              ".venv",        ".worktrees",  "build", "dist",        "target"};
  return names;
}

V3NameRules V3NameRules::apfsDefault(std::vector<std::string> excludedDirectoryNames) {
  // The explicit length 2 keeps U+0000 in the text; without it the string would end after "/" and
  // U+0000 would not be forbidden.
  return V3NameRules(false, V3Normalization::nfc, std::string("/\0", 2), 255, ".", std::move(excludedDirectoryNames));
}

std::optional<V3NameProblem> V3NameRules::problem(std::string_view name, V3ItemKind kind) const {
  if (name.empty()) return V3NameProblem::empty;

  const std::u32string scalars = UnicodeText::scalars(name);
  if (scalars == U"." || scalars == U"..") return V3NameProblem::dotName;

  // Compared as scalars, so a forbidden character of several bytes matches only as a whole and
  // never through a single shared byte.
  const std::u32string forbidden = UnicodeText::scalars(forbiddenCharacters);
  const bool hasForbidden = std::any_of(scalars.begin(), scalars.end(), [&](char32_t scalar) {
    return forbidden.find(scalar) != std::u32string::npos;
  });
  if (hasForbidden) return V3NameProblem::forbiddenCharacter;

  // The form decides the length: 100 letters "é" take 200 bytes in NFC but 300 in NFD, so with a
  // maximum of 255 only the NFD rules refuse them.
  const auto measured = static_cast<std::int64_t>(inForm(name, normalization).size());
  if (measured > maxNameBytes) return V3NameProblem::tooLong;

  // Every name starts with an empty prefix, so without the emptiness test an empty prefix would
  // hide them all.
  if (hiddenPrefix && !hiddenPrefix->empty() && scalars.starts_with(UnicodeText::scalars(*hiddenPrefix))) {
    return V3NameProblem::hidden;
  }

  // With "build" excluded, a file of that name is accepted here while a folder of that name goes
  // on to be refused.
  if (kind == V3ItemKind::file) return std::nullopt;

  // Both sides in NFC (so well-formed UTF-8): equal bytes are equal scalars.
  const std::string composed = UnicodeText::nfc(name);
  for (const auto& excluded : excludedDirectoryNames) {
    if (UnicodeText::nfc(excluded) == composed) return V3NameProblem::excluded;
  }
  return std::nullopt;
}

std::optional<V3NameProblem> V3NameRules::problemForNewName(std::string_view name, V3ItemKind kind) const {
  // An empty optional equals none of the three problems below, so an acceptable name also goes on
  // to the control character test.
  const auto found = problem(name, kind);
  // A control character ranks with the forbidden characters: only the two checks before them win.
  if (found == V3NameProblem::empty || found == V3NameProblem::dotName || found == V3NameProblem::forbiddenCharacter) {
    return found;
  }
  // Here found is empty, tooLong, hidden or excluded. A name made of ".a" and U+0001 was found
  // hidden under the prefix "." but is reported as forbiddenCharacter.
  const std::u32string scalars = UnicodeText::scalars(name);
  if (std::any_of(scalars.begin(), scalars.end(), isControlCharacter)) return V3NameProblem::forbiddenCharacter;
  return found;
}

std::string V3NameRules::comparisonKey(std::string_view name) const {
  const bool normalizes = normalization != V3Normalization::none;
  // The key is for comparison only and uses NFC even when names are stored as NFD.
  std::string key = normalizes ? UnicodeText::nfc(name) : std::string(name);
  if (!caseSensitive) {
    key = UnicodeText::caseFold(key);
    // Folding can leave text that is no longer composed, so it is normalised again. "E" followed
    // by U+0301 becomes "É", then "é", the same key as a plain "é".
    if (normalizes) key = UnicodeText::nfc(key);
  }
  return key;
}

bool V3NameRules::sameName(std::string_view left, std::string_view right) const {
  // For well-formed UTF-8 (every key the library returns, and every name that came through JSON)
  // equal bytes are exactly equal scalars.
  return comparisonKey(left) == comparisonKey(right);
}

JsonValue encodeJson(const V3NameRules& rules, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("caseSensitive", rules.caseSensitive)
      .add("normalization", rules.normalization)
      .add("forbiddenCharacters", rules.forbiddenCharacters)
      .add("maxNameBytes", rules.maxNameBytes)
      .addIfPresent("hiddenPrefix", rules.hiddenPrefix)
      .add("excludedDirectoryNames", rules.excludedDirectoryNames)
      .build();
}

V3NameRules decodeJson(const JsonReader& reader, JsonTag<V3NameRules>) {
  const bool caseSensitive = reader.decode<bool>("caseSensitive");
  const auto normalization = reader.decode<V3Normalization>("normalization");
  auto forbiddenCharacters = reader.decode<std::string>("forbiddenCharacters");
  const auto maxNameBytes = reader.decode<std::int64_t>("maxNameBytes");
  auto hiddenPrefix = reader.decodeIfPresent<std::string>("hiddenPrefix");
  auto excludedDirectoryNames = reader.decode<std::vector<std::string>>("excludedDirectoryNames");
  return V3NameRules(caseSensitive, normalization, std::move(forbiddenCharacters), maxNameBytes,
                     std::move(hiddenPrefix), std::move(excludedDirectoryNames));
}

}  // namespace kestrova
