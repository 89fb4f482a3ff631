/*
 * Checks how file names are ordered: digit runs by value, case ignored, accents counted. One test
 * fixes the verdict for pairs of names, once through a direct comparison and once through sort
 * keys compared as bytes. The other sorts a whole list both ways and expects one order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/unicode/UnicodeCollator.h"

namespace kestrova {
namespace unicode_collator_test {

// Comparison results promise only their sign, so they are reduced to -1, 0 or 1 before being
// matched: 7 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(UnicodeCollator, OrdersNamesAsAFileBrowserShowsThem) {
  const struct {
    const char* left;
    const char* right;
    int expected;
  } cases[] = {
      {"File 9", "File 10", -1},  // digits by value
      {"File 010", "File 9", 1},
      {"apple", "Banana", -1},       // case does not lead
      {"report", "REPORT", 0},       // nor break ties
      {"cote", "c\xC3\xB4te", -1},   // accents count
      {"e\xCC\x81", "\xC3\xA9", 0},  // decomposed and composed e-acute are one letter
      {"a", "a b", -1},
      {"", "a", -1},
      {"z", "\xC3\xA4", 1},  // a-umlaut sorts with a, not after z
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(UnicodeCollator::compare(c.left, c.right)), c.expected) << c.left << " vs " << c.right;
    const int byKeys = UnicodeCollator::sortKey(c.left).compare(UnicodeCollator::sortKey(c.right));
    EXPECT_EQ(sign(byKeys), c.expected) << "sort keys of " << c.left << " vs " << c.right;
  }
  // Ill-formed UTF-8 is compared, not refused.
  EXPECT_EQ(UnicodeCollator::compare("a\xFF", "a\xEF\xBF\xBD"), 0);
}

TEST(UnicodeCollator, SortKeysSortLikeComparison) {
  std::vector<std::string> names{"img 12.png", "Img 2.png",         "img 1.png", "Notes",
                                 "notes 2",    "\xC3\x89t\xC3\xA9", "Ete"};
  auto byCompare = names;
  // A stable sort leaves names that compare equal in input order, so ties could not make the two
  // lists differ.
  std::stable_sort(byCompare.begin(), byCompare.end(),
                   [](const std::string& a, const std::string& b) { return UnicodeCollator::compare(a, b) < 0; });
  auto byKey = names;
  std::stable_sort(byKey.begin(), byKey.end(), [](const std::string& a, const std::string& b) {
    return UnicodeCollator::sortKey(a) < UnicodeCollator::sortKey(b);
  });
  EXPECT_EQ(byKey, byCompare);
  // The spelled-out order catches a mistake that both ways of sorting share.
  EXPECT_EQ(byCompare, (std::vector<std::string>{"Ete", "\xC3\x89t\xC3\xA9", "img 1.png", "Img 2.png", "img 12.png",
                                                 "Notes", "notes 2"}));
}

}  // namespace unicode_collator_test
}  // namespace kestrova
