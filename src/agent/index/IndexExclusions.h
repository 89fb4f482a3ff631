#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/v3/V3ItemKind.h"
#include "core/v3/V3NameRules.h"

namespace kestrova {

// What the index leaves out of every listing and answer: hidden entries (a leading ".") and
// folders or packages with an excluded name. Built once when the index starts; immutable after.
class IndexExclusions {
 public:
  // The default names followed by the extra ones, each in NFC, without empty names, without names
  // that are allowed (compared in NFC) and without repeats (the first keeps its place).
  IndexExclusions(const std::vector<std::string>& defaults, const std::vector<std::string>& extraExcludes,
                  const std::vector<std::string>& allowed);

  // The default names, nothing extra, nothing allowed.
  static IndexExclusions standard();

  const std::vector<std::string>& excludedDirectoryNames() const { return excludedDirectoryNames_; }

  // The rules of every root: not case-sensitive, NFC, "/" and NUL forbidden, 255 bytes, hidden
  // prefix ".", and these excluded names.
  V3NameRules nameRules() const;

  // Whether a directory entry met while listing a folder stays out of the index: every name that
  // is empty or begins with "." (also "." and ".."), a name the rules refuse, and a folder or
  // package with an excluded name. Plain ASCII names skip normalisation.
  bool excludesDiskEntry(std::string_view name, V3ItemKind kind) const;

  // Whether a file event for the path below a root (outermost name first) is ignored: true when a
  // level is hidden, or a folder level (every level but the last, and the last when
  // `lastIsDirectory`) carries an excluded name. Other name problems do not drop the event.
  bool dropsEvent(const std::vector<std::string>& relativeComponents, bool lastIsDirectory) const;

  friend bool operator==(const IndexExclusions& left, const IndexExclusions& right) {
    return left.excludedDirectoryNames_ == right.excludedDirectoryNames_;
  }

 private:
  std::vector<std::string> excludedDirectoryNames_;
  std::unordered_set<std::string> excludedSet_;
  V3NameRules rules_;
};

}  // namespace kestrova
