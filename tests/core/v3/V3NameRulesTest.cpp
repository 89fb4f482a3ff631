/*
 * Exercises the name rules, which decide whether a name is acceptable and whether two names are
 * the same. The checks run in a fixed order and the first problem wins: empty, dot name, forbidden
 * character, too long, hidden, excluded. Length and exclusion look at a normalised form, while
 * forbidden characters are matched against the name as given. Tables of names with expected
 * answers run against the APFS defaults and against hand-built rules that vary one aspect at a
 * time.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/v3/V3NameRules.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace v3_name_rules_test {

// Two spellings of the same letter. They are equal after normalisation but differ in byte length,
// which is what the length limits and sameName depend on.
const std::string eAcute = "\xC3\xA9";                // U+00E9, two bytes
const std::string eWithCombiningAcute = "e\xCC\x81";  // U+0065 U+0301, three bytes

// A count of zero or less gives an empty string. The result is count times the byte size of piece,
// not a number of letters.
std::string repeated(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

V3NameRules apfs() { return V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()); }

TEST(V3NameRules, FindsTheFirstProblemInTheFixedOrder) {
  const V3NameRules rules = apfs();
  using P = V3NameProblem;
  struct Case {
    std::string name;
    V3ItemKind kind;
    std::optional<P> expected;
  };
  // Several names break two rules at once and so pin the order. "/." is forbidden and not hidden,
  // and a dot followed by 255 letters is 256 bytes, one over the limit, so tooLong is reported
  // before hidden. The name with a NUL inside is built with an explicit length of 3, since a plain
  // literal would end at the NUL and become "a".
  const Case cases[] = {
      {"", V3ItemKind::file, P::empty},
      {".", V3ItemKind::folder, P::dotName},
      {"..", V3ItemKind::file, P::dotName},
      {"...", V3ItemKind::file, P::hidden},  // not a dot name, but it begins with "."
      {"a/b", V3ItemKind::file, P::forbiddenCharacter},
      {std::string("a\0b", 3), V3ItemKind::file, P::forbiddenCharacter},
      {"/.", V3ItemKind::file, P::forbiddenCharacter},  // forbidden comes before hidden
      {std::string(255, 'x'), V3ItemKind::file, std::nullopt},
      {std::string(256, 'x'), V3ItemKind::file, P::tooLong},
      {"." + std::string(255, 'x'), V3ItemKind::file, P::tooLong},  // tooLong comes before hidden
      // Decomposed input is measured in NFC: 128 x 2 bytes is too long, 127 x 2 is not.
      {repeated(eWithCombiningAcute, 128), V3ItemKind::file, P::tooLong},
      {repeated(eWithCombiningAcute, 127), V3ItemKind::file, std::nullopt},
      {".hidden", V3ItemKind::file, P::hidden},
      {".git", V3ItemKind::folder, P::hidden},  // hidden comes before excluded
      {"node_modules", V3ItemKind::folder, P::excluded},
      {"node_modules", V3ItemKind::package, P::excluded},
      {"node_modules", V3ItemKind::file, std::nullopt},  // only folders and packages are excluded
      {"Node_modules", V3ItemKind::folder, std::nullopt},  // exclusion is case-sensitive
      {"build", V3ItemKind::folder, P::excluded},
      {"build", V3ItemKind::file, std::nullopt},
      {"Caf" + eWithCombiningAcute, V3ItemKind::file, std::nullopt},
  };
  for (const auto& c : cases) {
    // The byte count is printed as well, because the long names differ only in length and the
    // empty one would print as nothing.
    EXPECT_EQ(rules.problem(c.name, c.kind), c.expected) << c.name.size() << " bytes: " << c.name;
  }
}

TEST(V3NameRules, MeasuresAndExcludesInTheRulesOwnForm) {
  // In NFD the same composed name is three bytes a letter: 85 fit, 86 do not.
  const V3NameRules nfdRules(false, V3Normalization::nfd, "/", 255, ".", {});
  // The input has 85 x 2 = 170 bytes, but NFD splits each letter into three: 85 x 3 = 255 just
  // fits, and 86 x 3 = 258 does not.
  EXPECT_EQ(nfdRules.problem(repeated(eAcute, 85), V3ItemKind::file), std::nullopt);
  EXPECT_EQ(nfdRules.problem(repeated(eAcute, 86), V3ItemKind::file), V3NameProblem::tooLong);

  // Without normalisation the bytes count as they are.
  const V3NameRules rawRules(true, V3Normalization::none, "", 6, std::nullopt, {});
  // Two decomposed letters are 2 x 3 = 6 bytes, exactly the limit; the added "x" makes 7. Under
  // NFC the same two letters would take only 4.
  EXPECT_EQ(rawRules.problem(repeated(eWithCombiningAcute, 2), V3ItemKind::file), std::nullopt);
  EXPECT_EQ(rawRules.problem(repeated(eWithCombiningAcute, 2) + "x", V3ItemKind::file), V3NameProblem::tooLong);

  // Excluded names meet in NFC whichever way either side is spelled.
  const V3NameRules accented(false, V3Normalization::nfc, "", 255, ".", {"caf" + eAcute});
  EXPECT_EQ(accented.problem("caf" + eWithCombiningAcute, V3ItemKind::folder), V3NameProblem::excluded);
}

TEST(V3NameRules, ForbiddenCharactersAreWholeScalars) {
  // A forbidden "é" does not forbid "e" or the combining accent on their own, and is compared
  // before any normalisation, so the decomposed spelling passes.
  const V3NameRules rules(false, V3Normalization::nfc, eAcute + ":", 255, std::nullopt, {});
  EXPECT_EQ(rules.problem("Caf" + eAcute, V3ItemKind::file), V3NameProblem::forbiddenCharacter);
  EXPECT_EQ(rules.problem("a:b", V3ItemKind::file), V3NameProblem::forbiddenCharacter);
  EXPECT_EQ(rules.problem("Caf" + eWithCombiningAcute, V3ItemKind::file), std::nullopt);
  EXPECT_EQ(rules.problem("\xC3\xA8", V3ItemKind::file), std::nullopt);  // U+00E8 shares the lead byte
}

TEST(V3NameRules, ANewNameAlsoRefusesControlCharactersInTheForbiddenCharactersPlace) {
  const V3NameRules rules = apfs();
  const auto forbidden = V3NameProblem::forbiddenCharacter;
  struct Case {
    std::string name;
    V3ItemKind kind;
    std::optional<V3NameProblem> onDisk;   // problem(): names already there
    std::optional<V3NameProblem> newName;  // problemForNewName(): names a route would make
  };
  // The two columns differ only where a control character is involved. It takes the rank of a
  // forbidden character, after empty and dotName but before tooLong and hidden. DEL, 0x7F, counts
  // as a control character too. Names already on disk keep their old answer, so such files are not
  // reported as forbidden.
  const Case cases[] = {
      {"a\x01z", V3ItemKind::file, std::nullopt, forbidden},
      {"a\tz", V3ItemKind::folder, std::nullopt, forbidden},
      {"a\nz", V3ItemKind::file, std::nullopt, forbidden},
      {"\x1f", V3ItemKind::file, std::nullopt, forbidden},
      {"a\x7f", V3ItemKind::file, std::nullopt, forbidden},
      {".\t", V3ItemKind::file, V3NameProblem::hidden, forbidden},                 // ranks before hidden
      {std::string(256, '\t'), V3ItemKind::file, V3NameProblem::tooLong, forbidden},  // and before tooLong
      {"..", V3ItemKind::file, V3NameProblem::dotName, V3NameProblem::dotName},
      {"", V3ItemKind::file, V3NameProblem::empty, V3NameProblem::empty},
      {"next\xC2\x85line", V3ItemKind::file, std::nullopt, std::nullopt},  // U+0085 is no C0 control
      {"a z", V3ItemKind::file, std::nullopt, std::nullopt},
      {"node_modules", V3ItemKind::folder, V3NameProblem::excluded, V3NameProblem::excluded},
  };
  for (const auto& c : cases) {
    // Cutting the name to 12 bytes keeps the 256 tabs out of the failure message.
    EXPECT_EQ(rules.problem(c.name, c.kind), c.onDisk) << c.name.substr(0, 12);
    EXPECT_EQ(rules.problemForNewName(c.name, c.kind), c.newName) << c.name.substr(0, 12);
  }
}

TEST(V3NameRules, NothingIsHiddenWithoutAPrefix) {
  // An absent prefix and an empty one must behave alike. Every string begins with the empty
  // string, so a bare prefix test would hide every name.
  for (const auto& prefix : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const V3NameRules rules(false, V3Normalization::nfc, "/", 255, prefix, {".git"});
    EXPECT_EQ(rules.problem(".profile", V3ItemKind::file), std::nullopt);
    // With the hidden check out of the way, ".git" reaches the exclusion check; under the APFS
    // defaults it is reported as hidden first.
    EXPECT_EQ(rules.problem(".git", V3ItemKind::folder), V3NameProblem::excluded);
  }
}

TEST(V3NameRules, SameNameFollowsCaseAndNormalisation) {
  const std::string composed = "R" + eAcute + "sum" + eAcute;
  const std::string decomposed = "R" + eWithCombiningAcute + "sum" + eWithCombiningAcute;
  const std::string upper = "R\xC3\x89SUM\xC3\x89";  // U+00C9

  // The five rule sets combine case sensitivity with a normalisation, so that each effect can be
  // seen without the other.
  const V3NameRules insensitive = apfs();
  const V3NameRules sensitive(true, V3Normalization::nfc, "/", 255, ".", {});
  const V3NameRules nfdInsensitive(false, V3Normalization::nfd, "/", 255, ".", {});
  const V3NameRules raw(true, V3Normalization::none, "/", 255, ".", {});
  const V3NameRules rawInsensitive(false, V3Normalization::none, "/", 255, ".", {});

  struct Case {
    // Points at the rule sets declared above, which outlive the table.
    const V3NameRules* rules;
    std::string left, right;
    bool same;
  };
  // The upper-case and decomposed pair needs both folding and normalisation to match. In the
  // "STRASSE" case the literal is split before "e" because "e" is a hex digit and would otherwise
  // become part of the escape.
  const Case cases[] = {
      {&insensitive, "Report.PDF", "report.pdf", true},
      {&insensitive, composed, decomposed, true},
      {&insensitive, upper, decomposed, true},
      {&insensitive, "Stra\xC3\x9F" "e", "STRASSE", true},  // full folding
      {&insensitive, "a", "b", false},
      {&sensitive, "Report.PDF", "report.pdf", false},
      {&sensitive, composed, decomposed, true},
      {&nfdInsensitive, upper, decomposed, true},  // nfd rules still compare composed keys
      {&raw, composed, decomposed, false},
      {&raw, "Report", "Report", true},
      {&rawInsensitive, "Report", "REPORT", true},
      {&rawInsensitive, composed, decomposed, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rules->sameName(c.left, c.right), c.same) << c.left << " / " << c.right;
}

TEST(V3NameRules, JsonRoundTripAndRequiredKeys) {
  const V3NameRules rules = apfs();
  const std::string text = textOf(V3Protocol::encode(rules));
  EXPECT_EQ(text,
            R"({"caseSensitive":false,"excludedDirectoryNames":["node_modules","DerivedData","Pods","__pycache__",)"
            R"(".git",".build",".venv",".worktrees","build","dist","target"],"forbiddenCharacters":"/\u0000",)"
            R"("hiddenPrefix":".","maxNameBytes":255,"normalization":"nfc"})");
  EXPECT_EQ(V3Protocol::decode<V3NameRules>(bytesOf(text)), rules);

  const auto withoutPrefix = V3Protocol::decode<V3NameRules>(bytesOf(
      R"({"caseSensitive":true,"excludedDirectoryNames":[],"forbiddenCharacters":"","maxNameBytes":1,"normalization":"none"})"));
  // hiddenPrefix may be left out and then reads as no prefix. The empty list and the empty
  // forbidden set are accepted, but their keys must be there, as the next check shows for
  // excludedDirectoryNames.
  EXPECT_EQ(withoutPrefix.hiddenPrefix, std::nullopt);

  EXPECT_THROW(V3Protocol::decode<V3NameRules>(bytesOf(
                   R"({"caseSensitive":true,"forbiddenCharacters":"","maxNameBytes":1,"normalization":"none"})")),
               JsonError);
  // All keys are present here; only the upper-case "NFC" is refused, since the texts match
  // exactly.
  EXPECT_THROW(V3Protocol::decode<V3NameRules>(bytesOf(
                   R"({"caseSensitive":true,"excludedDirectoryNames":[],"forbiddenCharacters":"","maxNameBytes":1,"normalization":"NFC"})")),
               JsonError);
}

}  // namespace v3_name_rules_test
}  // namespace kestrova
