/*
 * Builds one normalized list of excluded folder names and answers two questions from it: whether
 * an entry found while listing a folder stays out, and whether an event's path is ignored. The
 * same list feeds a hash set, used for short ASCII names, and the name rules, which judge
 * everything else. Nothing changes after construction.
 */
#include "agent/index/IndexExclusions.h"

#include <algorithm>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

// A longer name skips the ASCII shortcut in excludesDiskEntry, so the rules decide about its
// length.
constexpr std::size_t maxNameBytes = 255;

std::vector<std::string> buildList(const std::vector<std::string>& defaults,
                                   const std::vector<std::string>& extraExcludes,
                                   const std::vector<std::string>& allowed) {
  std::unordered_set<std::string> allowedSet;
  for (const auto& name : allowed) allowedSet.insert(UnicodeText::nfc(name));
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  const auto consider = [&](const std::string& name) {
    std::string normalized = UnicodeText::nfc(name);
    // With defaults {"a", "b"}, extras {"b", "c"} and "a" allowed, the result is {"b", "c"}:
    // allowing a name removes it from both lists.
    if (normalized.empty() || allowedSet.count(normalized) != 0 || seen.count(normalized) != 0) return;
    seen.insert(normalized);
    result.push_back(std::move(normalized));
  };
  for (const auto& name : defaults) consider(name);
  for (const auto& name : extraExcludes) consider(name);
  return result;
}

bool isPlainAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

}  // namespace

// The set and the rules are built from the finished list, so excludedDirectoryNames_ must stay
// declared before them.
IndexExclusions::IndexExclusions(const std::vector<std::string>& defaults,
                                 const std::vector<std::string>& extraExcludes, const std::vector<std::string>& allowed)
    : excludedDirectoryNames_(buildList(defaults, extraExcludes, allowed)),
      excludedSet_(excludedDirectoryNames_.begin(), excludedDirectoryNames_.end()),
      rules_(V3NameRules::apfsDefault(excludedDirectoryNames_)) {}

IndexExclusions IndexExclusions::standard() {
  return IndexExclusions(V3NameRules::defaultExcludedDirectoryNames(), {}, {});
}

V3NameRules IndexExclusions::nameRules() const { return rules_; }

bool IndexExclusions::excludesDiskEntry(std::string_view name, V3ItemKind kind) const {
  if (name.empty() || name.front() == '.') return true;
  if (name.size() <= maxNameBytes && isPlainAscii(name)) {
    // ASCII is its own NFC form, so the set lookup is the whole exclusion test; ASCII names
    // from a directory hold neither "/" nor NUL.
    if (kind == V3ItemKind::file) return false;
    return excludedSet_.count(std::string(name)) != 0;
  }
  return rules_.problem(name, kind).has_value();
}

// With "build" excluded, {"build", "x.txt"} is dropped at its first level, while {"src", "build"}
// is dropped only if the last item is a folder. An empty path, the root itself, is kept.
bool IndexExclusions::dropsEvent(const std::vector<std::string>& relativeComponents, bool lastIsDirectory) const {
  for (std::size_t level = 0; level < relativeComponents.size(); ++level) {
    const bool isLast = level + 1 == relativeComponents.size();
    const V3ItemKind kind = !isLast || lastIsDirectory ? V3ItemKind::folder : V3ItemKind::file;
    const auto problem = rules_.problem(relativeComponents[level], kind);
    if (problem == V3NameProblem::hidden || problem == V3NameProblem::excluded) return true;
  }
  return false;
}

}  // namespace kestrova
