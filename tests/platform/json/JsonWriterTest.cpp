/*
 * Checks the exact bytes JsonWriter gives for trees built by hand. Each test builds a JsonValue,
 * sets the JsonFormat fields it is about and compares whole strings, so one changed space or digit
 * fails it. A default format is compact, sorts keys and leaves slashes bare, and the tests depart
 * from that one choice at a time or in pairs. The last test joins pieces made by appendString and
 * append and expects the same bytes as a single write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/Json.h"

namespace kestrova {
namespace json_writer_test {

// The keys are added out of alphabetical order, so sorted and insertion order give different
// texts; the values bring a slash, nesting and an empty array.
JsonValue sample() {
  JsonValue::Object members;
  members.push_back({"zeta", JsonValue::string("a/b")});
  members.push_back({"alpha", JsonValue::array({JsonValue::integer(1), JsonValue::boolean(true), JsonValue()})});
  members.push_back({"mid", JsonValue::object({{"inner", JsonValue::number(2.5)}})});
  members.push_back({"empty", JsonValue::array()});
  return JsonValue::object(std::move(members));
}

TEST(JsonWriter, CompactSortedWithBareSlash) {
  EXPECT_EQ(JsonWriter::write(sample(), JsonFormat{}),
            R"({"alpha":[1,true,null],"empty":[],"mid":{"inner":2.5},"zeta":"a/b"})");
}

TEST(JsonWriter, InsertionOrderWhenNotSorted) {
  JsonFormat format;
  format.sortedKeys = false;
  EXPECT_EQ(JsonWriter::write(sample(), format),
            R"({"zeta":"a/b","alpha":[1,true,null],"mid":{"inner":2.5},"empty":[]})");
}

// An empty array stays as [] on its own line's end instead of being opened over two lines, and no
// line break follows the last brace.
TEST(JsonWriter, PrettyFormUsesTwoSpacesSpacedColonsAndEscapedSlash) {
  JsonFormat format;
  format.pretty = true;
  format.escapeSlashes = true;
  EXPECT_EQ(JsonWriter::write(sample(), format),
            "{\n"
            "  \"alpha\" : [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\" : [],\n"
            "  \"mid\" : {\n"
            "    \"inner\" : 2.5\n"
            "  },\n"
            "  \"zeta\" : \"a\\/b\"\n"
            "}");
}

TEST(JsonWriter, NumbersAreExactOrShortest) {
  struct Case {
    JsonValue value;
    bool fraction;
    const char* expected;
  };
  // A double gets the fewest digits that read back to the same value, as 0.1 shows. The fraction
  // flag adds .0 to whole doubles in plain form, but leaves 1e+300 alone. Small values change form
  // between -0.000001, written plainly, and 1e-07.
  const Case cases[] = {
      {JsonValue::integer(INT64_MIN), false, "-9223372036854775808"},
      {JsonValue::unsignedInteger(UINT64_MAX), false, "18446744073709551615"},
      {JsonValue::number(0.1), false, "0.1"},
      {JsonValue::number(1.0 / 3.0), false, "0.3333333333333333"},
      {JsonValue::number(7.0), false, "7"},
      {JsonValue::number(7.0), true, "7.0"},
      {JsonValue::number(1e300), true, "1e+300"},
      {JsonValue::number(737000000.0), false, "737000000"},
      {JsonValue::number(737000000.0), true, "737000000.0"},
      {JsonValue::number(-0.000001), false, "-0.000001"},
      {JsonValue::number(1e-7), false, "1e-07"},
  };
  for (const auto& c : cases) {
    JsonFormat format;
    format.fractionOnIntegralDoubles = c.fraction;
    EXPECT_EQ(JsonWriter::write(c.value, format), c.expected);
  }
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharactersOnly) {
  EXPECT_EQ(JsonWriter::write(JsonValue::string("\"\\\n\t\x01 é"), JsonFormat{}), "\"\\\"\\\\\\n\\t\\u0001 é\"");
}

// Long runs are passed a word at a time: an escape must be found wherever it falls in a word.
TEST(JsonWriter, EscapesWhereverTheCharacterFallsInALongString) {
  const std::string run = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+=";
  // The second half of the list must come out unchanged: slash under the default format, a
  // two-byte character, \x7f and space. \x1f is the last control character below space and is
  // escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {"\x01", "\\u0001"},
      {"/", "/"}, {"\xC3\xA9", "\xC3\xA9"}, {"\x7f", "\x7f"}, {" ", " "}};
  for (const auto& [character, written] : cases) {
    // Starts 0 to 17 cover each offset in the first sixteen bytes and two beyond; at least 21 more
    // bytes follow, so the scan must also resume properly after an escape.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = run.substr(0, at) + character + run.substr(at);
      const std::string expected = "\"" + run.substr(0, at) + written + run.substr(at) + "\"";
      EXPECT_EQ(JsonWriter::write(JsonValue::string(text), JsonFormat{}), expected) << at;
    }
  }
  JsonFormat slashes;
  slashes.escapeSlashes = true;
  EXPECT_EQ(JsonWriter::write(JsonValue::string(run + "/" + run), slashes), "\"" + run + "\\/" + run + "\"");
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  try {
    // JSON has no form for NaN, so the writer must throw instead of giving text that no parser
    // would take.
    JsonWriter::write(JsonValue::number(std::nan("")), JsonFormat{});
    FAIL() << "NaN was written";
  } catch (const JsonError& error) {
    EXPECT_EQ(error.kind(), JsonError::Kind::invalidValue);
  }
}

// Writing a large document part by part must give the bytes of writing it whole.
TEST(JsonWriter, AppendLaysOutAPartAsItStandsInTheWholeDocument) {
  JsonValue::Object inner;
  // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 does not fit
  // the signed type before the minus is applied.
  inner.push_back({"b/c", JsonValue::array({JsonValue::integer(-9'223'372'036'854'775'807 - 1), JsonValue::object()})});
  // "a" is added after "b/c", so append has to sort within the part as well, and the slash in a
  // key has to be escaped like one in a value.
  inner.push_back({"a", JsonValue::string("tab\there \"q\" \u00e9")});
  const JsonValue element = JsonValue::object(std::move(inner));
  const JsonValue whole = JsonValue::object({{"list", JsonValue::array({element, JsonValue::unsignedInteger(18'446'744'073'709'551'615u)})}});
  for (const bool pretty : {false, true}) {
    JsonFormat format;
    format.pretty = pretty;
    format.escapeSlashes = true;
    const std::string open = pretty ? "{\n  " : "{";
    const std::string between = pretty ? ",\n    " : ",";
    std::string parts = open;
    JsonWriter::appendString(parts, "list", format);
    parts += pretty ? " : [\n    " : ":[";
    // The 2 is the nesting depth, for the object and the list around the part. In the pretty form
    // its members are indented by six spaces and its closing brace by four; the indent before its
    // first brace comes from the text already in parts.
    JsonWriter::append(parts, element, format, 2);
    parts += between;
    JsonWriter::append(parts, JsonValue::unsignedInteger(18'446'744'073'709'551'615u), format, 2);
    parts += pretty ? "\n  ]\n}" : "]}";
    EXPECT_EQ(parts, JsonWriter::write(whole, format)) << "pretty " << pretty;
  }
}

}  // namespace json_writer_test
}  // namespace kestrova
