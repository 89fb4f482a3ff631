#include <gtest/gtest.h>

#include <string>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace unicode_text_test {

// Decomposed and other telling spellings are built from code points so nothing depends on how an
// editor stores the source file.
const std::string eAcute = "\xC3\xA9";                 // U+00E9
const std::string eWithCombiningAcute = "e\xCC\x81";   // U+0065 U+0301
const std::string angstromSign = "\xE2\x84\xAB";       // U+212B, NFC turns it into U+00C5
const std::string aRing = "\xC3\x85";                  // U+00C5
const std::string aWithCombiningRing = "A\xCC\x8A";    // U+0041 U+030A

TEST(UnicodeText, NormalisesToBothCanonicalForms) {
  struct Case {
    std::string input, nfc, nfd;
  };
  const Case cases[] = {
      {"plain ASCII", "plain ASCII", "plain ASCII"},
      {"Caf" + eAcute, "Caf" + eAcute, "Caf" + eWithCombiningAcute},
      {"Caf" + eWithCombiningAcute, "Caf" + eAcute, "Caf" + eWithCombiningAcute},
      {angstromSign, aRing, aWithCombiningRing},
      // Combining marks are put into canonical order: dot below (230 -> 220) before acute.
      {"e\xCC\x81\xCC\xA3", "\xE1\xBA\xB9\xCC\x81", "e\xCC\xA3\xCC\x81"},
      // Hangul jamo compose into one syllable.
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnicodeText::nfc(c.input), c.nfc) << c.input;
    EXPECT_EQ(UnicodeText::nfd(c.input), c.nfd) << c.input;
  }
}

TEST(UnicodeText, FoldsCaseFullyWithoutLocale) {
  struct Case {
    std::string input, folded;
  };
  const Case cases[] = {
      {"MiXeD 123", "mixed 123"},
      {"Stra\xC3\x9F" "e", "strasse"},               // sharp s expands
      {"\xEF\xAC\x81", "fi"},                          // the fi ligature expands
      {"\xC4\xB0", "i\xCC\x87"},                       // capital I with dot: full, not Turkic, mapping
      {"I", "i"},                                      // no Turkic dotless i either
      {"\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x83"},        // capital and final sigma both fold to sigma
      {"\xC3\x89", eAcute},                            // accents are kept
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                // fullwidth A keeps its width
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},        // outside the basic plane
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeText::caseFold(c.input), c.folded) << c.input;
}

TEST(UnicodeText, ReplacesIllFormedUtf8BeforeEveryOperation) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string input, repaired;
  };
  const Case cases[] = {
      {"ok\xFF", "ok" + replacement},
      {"\xC3", replacement},                       // truncated sequence at the end
      {"\xC0\xAF", replacement + replacement},     // overlong encoding of "/"
      {"\xED\xA0\x80", replacement + replacement + replacement},  // an encoded surrogate
      {"\xE2\x82" "A", replacement + "A"},         // a sequence cut short by ASCII
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(UnicodeText::isWellFormedUtf8(c.input));
    EXPECT_EQ(UnicodeText::wellFormedUtf8(c.input), c.repaired);
    EXPECT_EQ(UnicodeText::nfc(c.input), c.repaired);
    EXPECT_EQ(UnicodeText::nfd(c.input), c.repaired);
    EXPECT_EQ(UnicodeText::caseFold(c.input), UnicodeText::caseFold(c.repaired));
    EXPECT_TRUE(UnicodeText::isWellFormedUtf8(UnicodeText::caseFold(c.input)));
  }
  EXPECT_TRUE(UnicodeText::isWellFormedUtf8("Caf" + eAcute + "\xF0\x9F\x98\x80"));
}

TEST(UnicodeText, SplitsIntoScalars) {
  EXPECT_EQ(UnicodeText::scalars("a" + eAcute + "\xF0\x9F\x98\x80" + std::string(1, '\0')),
            (std::u32string{U'a', U'\u00E9', U'\U0001F600', U'\0'}));
  EXPECT_EQ(UnicodeText::scalars("x\xFF"), (std::u32string{U'x', U'\uFFFD'}));
}

TEST(UnicodeText, AcceptsOnlyStrictUtf8) {
  struct Case {
    std::string input;
    bool wellFormed;
  };
  const Case cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last scalar
      {"\xEF\xBF\xBE", true},           // a noncharacter is still a scalar
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE0\x80\xAF", false},          // overlong in three bytes
      {"\xF0\x80\x80\xAF", false},     // overlong in four bytes
      {"\xF8\x88\x80\x80\x80", false}, // five-byte forms are gone
      {"\x80", false},                   // a continuation byte without a lead
      {"\xF0\x9F\x98", false},          // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeText::isWellFormedUtf8(c.input), c.wellFormed) << c.input;
}

TEST(UnicodeText, DecodesOneScalarAtATimeAndEncodesItBack) {
  const std::string text = "a" + eAcute + "\xE2\x82\xAC\xF0\x9F\x98\x80" + "\xE2\x82" + "z";
  struct Step {
    char32_t scalar;
    std::size_t length;
    bool wellFormed;
  };
  const Step steps[] = {{U'a', 1, true},      {U'\u00E9', 2, true}, {U'\u20AC', 3, true},
                        {U'\U0001F600', 4, true}, {U'\uFFFD', 2, false}, {U'z', 1, true}};
  std::size_t offset = 0;
  std::string encoded;
  for (const auto& step : steps) {
    ASSERT_LT(offset, text.size());
    const auto decoded = UnicodeText::scalarAt(text, offset);
    EXPECT_EQ(decoded.scalar, step.scalar) << offset;
    EXPECT_EQ(decoded.length, step.length) << offset;
    EXPECT_EQ(decoded.wellFormed, step.wellFormed) << offset;
    UnicodeText::appendUtf8(encoded, decoded.scalar);
    offset += decoded.length;
  }
  EXPECT_EQ(offset, text.size());
  EXPECT_EQ(encoded, UnicodeText::wellFormedUtf8(text));
}

TEST(UnicodeText, CutsAfterACountOfScalarsWithoutSplittingOne) {
  const std::string text = "ab" + eAcute + "\xF0\x9F\x98\x80" + "c";
  EXPECT_EQ(UnicodeText::leadByteCount(text), 5u);
  EXPECT_EQ(UnicodeText::leadingScalars(text, 0), "");
  EXPECT_EQ(UnicodeText::leadingScalars(text, 3), "ab" + eAcute);
  EXPECT_EQ(UnicodeText::leadingScalars(text, 4), "ab" + eAcute + "\xF0\x9F\x98\x80");
  EXPECT_EQ(UnicodeText::leadingScalars(text, 5), text);
  EXPECT_EQ(UnicodeText::leadingScalars(text, 99), text);
}

TEST(UnicodeText, ClassifiesScalars) {
  struct Case {
    char32_t scalar;
    UnicodeGeneralCategory category;
  };
  const Case cases[] = {
      {U'A', UnicodeGeneralCategory::uppercaseLetter},   {U'\u00E9', UnicodeGeneralCategory::lowercaseLetter},
      {U'\u01C5', UnicodeGeneralCategory::titlecaseLetter}, {U'\u6F22', UnicodeGeneralCategory::otherLetter},
      {U'\u0301', UnicodeGeneralCategory::nonspacingMark}, {U'7', UnicodeGeneralCategory::decimalNumber},
      {U'-', UnicodeGeneralCategory::dashPunctuation},    {U'(', UnicodeGeneralCategory::openPunctuation},
      {U'$', UnicodeGeneralCategory::currencySymbol},     {U'+', UnicodeGeneralCategory::mathSymbol},
      {U' ', UnicodeGeneralCategory::spaceSeparator},     {U'\u2028', UnicodeGeneralCategory::lineSeparator},
      {U'\0', UnicodeGeneralCategory::control},           {U'\u200B', UnicodeGeneralCategory::format},
      {U'\uE000', UnicodeGeneralCategory::privateUse},    {U'\U0001F600', UnicodeGeneralCategory::otherSymbol},
      {0xD800, UnicodeGeneralCategory::surrogate},        {0x0378, UnicodeGeneralCategory::unassigned},
      {0x110000, UnicodeGeneralCategory::unassigned},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnicodeText::generalCategory(c.scalar), c.category) << std::hex << static_cast<unsigned>(c.scalar);
  }
}

}  // namespace unicode_text_test
}  // namespace kestrova
