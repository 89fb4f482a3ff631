#include <gtest/gtest.h>

#include <cmath>

#include "platform/json/Json.h"

namespace kestrova {
namespace {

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

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  try {
    JsonWriter::write(JsonValue::number(std::nan("")), JsonFormat{});
    FAIL() << "NaN was written";
  } catch (const JsonError& error) {
    EXPECT_EQ(error.kind(), JsonError::Kind::invalidValue);
  }
}

}  // namespace
}  // namespace kestrova
