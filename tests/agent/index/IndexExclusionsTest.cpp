/*
 * Checks how the list of excluded directory names is built and then applied to entries on disk and
 * to change events. One test pins the list made from defaults, extras and allowed names, and the
 * name rules handed out with it. The other two run tables of cases through the disk check and the
 * event check, which agree on hidden and excluded names but differ on dot names and overlong ones.
 */
#include <gtest/gtest.h>

#include "agent/index/IndexExclusions.h"

namespace kestrova {
namespace index_exclusions_test {

const std::string cafeNFC = "Caf\xC3\xA9";   // "Café", precomposed
const std::string cafeNFD = "Cafe\xCC\x81";  // "Café", e + combining acute

const std::vector<std::string>& defaults() { return V3NameRules::defaultExcludedDirectoryNames(); }

TEST(IndexExclusions, BuildsTheListFromDefaultsExtrasAndAllowedNames) {
  EXPECT_EQ(IndexExclusions::standard().excludedDirectoryNames(), defaults());

  // The expected list starts at begin() + 1, so this holds while node_modules is the first
  // default.
  const IndexExclusions withoutNodeModules(defaults(), {}, {"node_modules"});
  std::vector<std::string> expected(defaults().begin() + 1, defaults().end());
  EXPECT_EQ(withoutNodeModules.excludedDirectoryNames(), expected);

  // Extras follow the defaults in the order given. Here build is already a default, the empty name
  // is left out and the second vendor adds nothing, so five extras lengthen the list by two.
  const IndexExclusions extended(defaults(), {"build", "", "vendor", cafeNFD, "vendor"}, {});
  expected = defaults();
  expected.push_back("vendor");
  expected.push_back(cafeNFC);  // stored in NFC
  EXPECT_EQ(extended.excludedDirectoryNames(), expected);

  // An allowed name in NFD removes the same name given in NFC.
  const IndexExclusions allowedDecomposed({cafeNFC, "dist"}, {}, {cafeNFD});
  EXPECT_EQ(allowedDecomposed.excludedDirectoryNames(), std::vector<std::string>{"dist"});

  const V3NameRules rules = extended.nameRules();
  EXPECT_FALSE(rules.caseSensitive);
  EXPECT_EQ(rules.normalization, V3Normalization::nfc);
  // The length is passed because a plain literal would end at the NUL, leaving the slash alone.
  EXPECT_EQ(rules.forbiddenCharacters, std::string("/\0", 2));
  EXPECT_EQ(rules.maxNameBytes, 255);
  EXPECT_EQ(rules.hiddenPrefix, ".");
  EXPECT_EQ(rules.excludedDirectoryNames, expected);
}

TEST(IndexExclusions, LeavesOutHiddenAndExcludedDiskEntries) {
  const IndexExclusions exclusions(defaults(), {cafeNFC}, {});
  using K = V3ItemKind;
  struct Case {
    std::string name;
    V3ItemKind kind;
    bool excluded;
  };
  // The name limit counts bytes, not characters: 254 x plus a two-byte é is 255 characters but 256
  // bytes, one over.
  const Case cases[] = {
      {".", K::folder, true},
      {"..", K::file, true},
      {"", K::file, true},
      {".DS_Store", K::file, true},
      {".hidden", K::folder, true},
      {"node_modules", K::file, false},  // only folders and packages are excluded by name
      {"node_modules", K::folder, true},
      {"node_modules", K::package, true},
      {"Node_Modules", K::folder, false},  // exact case
      {"Documents", K::folder, false},
      {cafeNFD, K::folder, true},  // the slow path normalises
      {cafeNFD, K::file, false},
      {std::string(255, 'x'), K::file, false},
      {std::string(256, 'x'), K::file, true},
      {std::string(127, 'x') + "\xC3\xA9", K::file, false},  // 129 bytes
      {std::string(254, 'x') + "\xC3\xA9", K::file, true},   // 256 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exclusions.excludesDiskEntry(c.name, c.kind), c.excluded)
        << c.name.substr(0, 20) << " (" << c.name.size() << " bytes) as " << rawValue(c.kind);
  }
}

TEST(IndexExclusions, DropsEventsBelowHiddenOrExcludedFolders) {
  const IndexExclusions exclusions = IndexExclusions::standard();
  struct Case {
    std::vector<std::string> components;
    // Describes the last component; those before it are folders by position, so target drops
    // debug.log although the flag is false.
    bool lastIsDirectory;
    bool dropped;
  };
  const Case cases[] = {
      {{}, true, false},
      {{"src", ".git"}, false, true},
      {{"src", ".git", "objects", "ab"}, false, true},
      {{"web", "node_modules"}, true, true},
      {{"web", "node_modules"}, false, false},  // a file of that name
      {{"rust", "target", "debug.log"}, false, true},
      {{"docs", "..", "notes.txt"}, false, false},                 // a dot name is not hidden
      {{"docs", "." + std::string(300, 'x'), "a"}, false, false},  // too long, not hidden
      {{"docs", "a/b"}, false, false},
      {{"docs", ".notes"}, false, true},
  };
  for (const auto& c : cases) {
    std::string path;
    for (const auto& component : c.components) path += "/" + component.substr(0, 20);
    EXPECT_EQ(exclusions.dropsEvent(c.components, c.lastIsDirectory), c.dropped) << path;
  }
}

}  // namespace index_exclusions_test
}  // namespace kestrova
