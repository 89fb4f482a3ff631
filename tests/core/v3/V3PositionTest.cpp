/*
 * Covers the text forms of the values that mark a position: epoch, anchor, folder version and
 * cursor. An anchor is an epoch and a sequence joined by a colon, a folder version joins the same
 * two with a dot, and both depend on the epoch's alphabet excluding those separators. The value
 * parsers report bad text as an empty result. Only when a request carries the text does it become
 * a V3Error, whose code depends on the field.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/v3/V3Anchor.h"
#include "core/v3/V3Cursor.h"
#include "core/v3/V3Epoch.h"
#include "core/v3/V3FolderVersion.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace v3_position_test {

TEST(V3Epoch, AcceptsOneToOneHundredTwentyEightTokenBytes) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Letters, digits and "-" pass. Underscore does not, although a cursor accepts it, and ":" and
  // "." must not, since they end the epoch in an anchor or a folder version.
  const Case cases[] = {
      {std::string(128, 'f'), true}, {std::string(129, 'f'), false}, {"", false},
      {"Ab-09", true},               {"a_b", false},                  {"a.b", false},
      {"a:b", false},                {"caf\xC3\xA9", false},          {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(V3Epoch::isValid(c.text), c.valid) << c.text;
}

TEST(V3Epoch, ParsesSequencesWithinTheSignedRangeOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The number of digits is no guide to the range: the maximum with four leading zeros has 23
  // digits and is accepted, while a 19-digit number one above the maximum is refused. Signs,
  // spaces and fractions are refused too, so a negative sequence cannot be written.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"00009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // one past the range: refused, never wrapped
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(V3Epoch::parseSeq(c.text), c.expected) << c.text;
}

TEST(V3Anchor, ParsesAndPrintsItsTextForm) {
  const std::string longest(128, 'e');
  struct Case {
    std::string text;
    std::optional<std::string> printed;  // nothing: the text does not parse
  };
  // Parsing and printing need not give back the same text: "0f3a:00042" prints as "0f3a:42".
  // Anchors should therefore be compared as values. "a:b:1" fails wherever it is split, because
  // either the epoch or the sequence would contain a colon.
  const Case cases[] = {
      {longest + ":0", longest + ":0"},
      {std::string(129, 'e') + ":0", std::nullopt},
      {"0f3a:42", "0f3a:42"},
      {"0f3a:00042", "0f3a:42"},  // leading zeros are read and dropped
      {"0f3a", std::nullopt},
      {"0f3a:", std::nullopt},
      {":42", std::nullopt},
      {"0f3a:-1", std::nullopt},
      {"0f3a:+1", std::nullopt},
      {"0f3a: 1", std::nullopt},
      {"0f3a:99999999999999999999", std::nullopt},
      {"0f_3a:1", std::nullopt},
      {"0f.3a:1", std::nullopt},
      {"0f3a.42", std::nullopt},  // a folder version is not an anchor
      {"a:b:1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto anchor = V3Anchor::fromText(c.text);
    // This has to stop the test on a mismatch, because c.printed is dereferenced below on the
    // strength of it.
    ASSERT_EQ(anchor.has_value(), c.printed.has_value()) << c.text;
    if (anchor) {
      EXPECT_EQ(anchor->description(), *c.printed);
    }
  }
  EXPECT_EQ(V3Anchor::fromText("ab-1:9223372036854775807"), V3Anchor("ab-1", INT64_MAX));
}

TEST(V3FolderVersion, ParsesItsOwnSeparatorAndComparesBothFields) {
  EXPECT_EQ(V3FolderVersion::fromText("0f3a.0042"), V3FolderVersion("0f3a", 42));
  EXPECT_EQ(V3FolderVersion("0f3a", 42).description(), "0f3a.42");
  EXPECT_EQ(V3FolderVersion::fromText("0f3a:42"), std::nullopt);
  EXPECT_EQ(V3FolderVersion::fromText(std::string(129, 'e') + ".1"), std::nullopt);
  EXPECT_EQ(V3FolderVersion::fromText("0f3a.99999999999999999999"), std::nullopt);

  const V3FolderVersion base("aa", 5);
  // A different epoch counts as a change even with an equal sequence, so comparing the numbers
  // alone would miss it.
  EXPECT_FALSE(base.isChanged(V3FolderVersion("aa", 5)));
  EXPECT_TRUE(base.isChanged(V3FolderVersion("aa", 6)));
  EXPECT_TRUE(base.isChanged(V3FolderVersion("bb", 5)));
}

TEST(V3Cursor, AcceptsOneToTwoHundredFiftySixBase64UrlBytes) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {std::string(256, 'Z'), true}, {std::string(257, 'Z'), false}, {"", false},
      {"aZ09-_", true},              {"abc=", false},                 {"a+b", false},
      {"a/b", false},                {"caf\xC3\xA9", false},
  };
  // isValid and fromRawValue are checked against the same expectation, so the two cannot drift
  // apart on these inputs.
  for (const auto& c : cases) {
    EXPECT_EQ(V3Cursor::isValid(c.text), c.valid) << c.text;
    EXPECT_EQ(V3Cursor::fromRawValue(c.text).has_value(), c.valid) << c.text;
  }
}

// The JSON forms, and how a bad text turns into a wire error when a request carries it.
struct PositionBody {
  // A test-only body that carries one of each position type, so that a single request can show how
  // a bad text in each field is reported.
  V3Anchor anchor;
  V3FolderVersion folderVersion;
  V3Cursor cursor;
};
// This and decodeJson live in the namespace of PositionBody because the protocol's templates find
// them through their argument types.
JsonValue encodeJson(const PositionBody& body, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("anchor", body.anchor)
      .add("folderVersion", body.folderVersion)
      .add("cursor", body.cursor)
      .build();
}
PositionBody decodeJson(const JsonReader& reader, JsonTag<PositionBody>) {
  // The three keys are required and read in this order. Each error case below has one bad field,
  // so the order does not influence which code is expected.
  auto anchor = reader.decode<V3Anchor>("anchor");
  auto folderVersion = reader.decode<V3FolderVersion>("folderVersion");
  auto cursor = reader.decode<V3Cursor>("cursor");
  return PositionBody{std::move(anchor), std::move(folderVersion), std::move(cursor)};
}

TEST(V3Positions, TravelAsStringsAndMapToTheirWireErrors) {
  // The dereference relies on "c_1-x" being a valid cursor; fromRawValue gives an empty optional
  // for bad text.
  const PositionBody body{V3Anchor("e1", 7), V3FolderVersion("e1", 3), *V3Cursor::fromRawValue("c_1-x")};
  const std::string text = textOf(V3Protocol::encode(body));
  EXPECT_EQ(text, R"({"anchor":"e1:7","cursor":"c_1-x","folderVersion":"e1.3"})");
  const auto back = V3Protocol::decode<PositionBody>(bytesOf(text));
  EXPECT_EQ(back.anchor, body.anchor);
  EXPECT_EQ(back.folderVersion, body.folderVersion);
  EXPECT_EQ(back.cursor, body.cursor);

  struct Case {
    const char* text;
    V3ErrorCode code;
  };
  // A string with bad content gets the code of its field: anchorMalformed for an anchor,
  // cursorInvalid for a cursor, and the general protocolUnsupported for a folder version. A number
  // in place of the string is a fault in the JSON shape, so the anchor and cursor cases fall back
  // to protocolUnsupported.
  const Case cases[] = {
      {R"({"anchor":"e1","folderVersion":"e1.3","cursor":"c"})", V3ErrorCode::anchorMalformed},
      {R"({"anchor":"e1:7","folderVersion":"e1:3","cursor":"c"})", V3ErrorCode::protocolUnsupported},
      {R"({"anchor":"e1:7","folderVersion":"e1.3","cursor":"c="})", V3ErrorCode::cursorInvalid},
      {R"({"anchor":"e1:7","folderVersion":"e1.3","cursor":12})", V3ErrorCode::protocolUnsupported},
      {R"({"anchor":7,"folderVersion":"e1.3","cursor":"c"})", V3ErrorCode::protocolUnsupported},
  };
  for (const auto& c : cases) {
    try {
      V3Protocol::decodeRequest<PositionBody>(bytesOf(c.text));
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const V3Error& error) {
      EXPECT_EQ(error, V3Error(c.code)) << c.text;
    }
  }
}

}  // namespace v3_position_test
}  // namespace kestrova
