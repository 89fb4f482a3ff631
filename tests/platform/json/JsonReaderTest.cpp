/*
 * Feeds small JSON texts to the parser and checks what comes back, either as a tree or through a
 * reader set over that tree. A reader test parses its text into a JsonValue, builds a JsonReader
 * from it with a JsonFormat, and asks for members by type; a failure is judged by the kind and
 * coding path of the JsonError it throws. The streaming tests pass a sink that takes finished
 * elements or members out of one named top-level container, then compare both what the sink
 * received and what stayed in the tree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/json/Json.h"

namespace kestrova {
namespace json_reader_test {

// Runs `read` over `text` and returns the failure it raised.
template <class Read>
JsonError failureOf(std::string_view text, Read read, JsonFormat format = {}) {
  // Parsing stays outside the try, so a text that is not JSON escapes to the test instead of being
  // returned as the reader failure it asked for.
  const JsonValue root = JsonParser::parse(text);
  try {
    read(JsonReader(root, format));
  } catch (const JsonError& error) {
    return error;
  }
  // ADD_FAILURE records the failure and carries on, which a function with a return value needs;
  // the error below only gives callers something to compare.
  ADD_FAILURE() << "no failure for " << text;
  return JsonError(JsonError::Kind::invalidValue, "", "");
}

TEST(JsonParser, RefusesWhatIsNotOneJsonDocument) {
  // Each text breaks one rule: nothing but white space, an unclosed or trailing part, a comma
  // before the bracket, single quotes, a byte that is not UTF-8, a cut literal, a leading zero.
  for (const char* text : {"", " ", "{", "{\"a\":1}x", "[1,]", "{'a':1}", "\"\xff\"", "nul", "01"}) {
    try {
      JsonParser::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.kind(), JsonError::Kind::dataCorrupted) << text;
      EXPECT_EQ(error.description(), "The given data was not valid JSON.");
    }
  }
}

TEST(JsonParser, RefusesNestingBeyondTheLimitWithoutCrashing) {
  // The brackets balance, so depth alone is the reason to refuse this text.
  const std::string deep(100000, '[');
  EXPECT_THROW(JsonParser::parse(deep + std::string(100000, ']')), JsonError);
  // The limit is inclusive: exactly kMaximumDepth open arrays are still accepted.
  const std::string fine = std::string(JsonParser::kMaximumDepth, '[') + std::string(JsonParser::kMaximumDepth, ']');
  EXPECT_NO_THROW(JsonParser::parse(fine));
}

TEST(JsonParser, KeepsIntegersExact) {
  // The first three are the ends of the signed and unsigned 64-bit ranges. A double holds 53
  // significant bits, so a detour through one would turn 9223372036854775807 into
  // 9223372036854775808.
  const JsonValue value = JsonParser::parse(R"([9223372036854775807, -9223372036854775808, 18446744073709551615, 7.0])");
  const auto& array = value.asArray();
  EXPECT_EQ(array[0].asInteger(), INT64_MAX);
  EXPECT_EQ(array[1].asInteger(), INT64_MIN);
  EXPECT_EQ(array[2].asUnsigned(), UINT64_MAX);
  // A written fraction decides the type: 7.0 stays a number although its value is whole.
  EXPECT_EQ(array[3].type(), JsonValue::Type::number);
}

TEST(JsonReader, ReportsTheFourKindsWithTheirPaths) {
  struct Case {
    const char* text;
    JsonError::Kind kind;
    const char* path;
  };
  // The path names the place that failed, not the last one that was read. In the first case
  // items[0] decodes well and the empty second object lacks the member, which gives items[1].name.
  // With an array as the root the failure is at the root itself, so the path is empty.
  const Case cases[] = {
      {R"({"items":[{"name":"a"},{}]})", JsonError::Kind::keyNotFound, "items[1].name"},
      {R"({"items":[{"name":null}]})", JsonError::Kind::valueNotFound, "items[0].name"},
      {R"({"items":[{"name":5}]})", JsonError::Kind::typeMismatch, "items[0].name"},
      {R"({"items":{"name":"a"}})", JsonError::Kind::typeMismatch, "items"},
      {R"([])", JsonError::Kind::typeMismatch, ""},
  };
  for (const auto& c : cases) {
    const JsonError error = failureOf(c.text, [](const JsonReader& reader) {
      // The lookup of "items" and the step to its elements come before any name is decoded, so a
      // wrong shape there fails with the shorter path "items".
      for (const auto& item : reader["items"].elements()) item.decode<std::string>("name");
    });
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(error.codingPath(), c.path) << c.text;
  }
}

TEST(JsonReader, ReadsIntegersExactlyAndRefusesFractionsAndOverflow) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Whole values written with a fraction or an exponent, 7.0 and 1e3, are refused just as 7.5 is.
  // 9223372036854775808 is one more than the signed type can hold.
  const Case cases[] = {
      {R"({"v":9223372036854775807})", true}, {R"({"v":-1})", true},       {R"({"v":7.5})", false},
      {R"({"v":7.0})", false},                {R"({"v":1e3})", false},      {R"({"v":"7"})", false},
      {R"({"v":9223372036854775808})", false}, {R"({"v":true})", false},
  };
  for (const auto& c : cases) {
    const JsonValue root = JsonParser::parse(c.text);
    const JsonFormat format;
    if (c.accepted) {
      EXPECT_NO_THROW(JsonReader(root, format).decode<std::int64_t>("v")) << c.text;
    } else {
      EXPECT_THROW(JsonReader(root, format).decode<std::int64_t>("v"), JsonError) << c.text;
    }
  }
  // The range checked is that of the requested type: 70000 is a fine 64-bit integer but exceeds
  // 32767, the largest 16-bit one.
  const JsonValue small = JsonParser::parse(R"({"v":70000})");
  EXPECT_THROW(JsonReader(small, JsonFormat{}).decode<std::int16_t>("v"), JsonError);
  const JsonValue big = JsonParser::parse(R"({"v":18446744073709551615})");
  EXPECT_EQ(JsonReader(big, JsonFormat{}).decode<std::uint64_t>("v"), UINT64_MAX);
}

TEST(JsonReader, MissingAndNullBothMeanAbsentForOptionalMembers) {
  const JsonValue root = JsonParser::parse(R"({"a":null,"b":"x"})");
  const JsonReader reader(root, JsonFormat{});
  // Here null and missing give the same nullopt, while a plain decode tells them apart as
  // valueNotFound and keyNotFound.
  EXPECT_EQ(reader.decodeIfPresent<std::string>("a"), std::nullopt);
  EXPECT_EQ(reader.decodeIfPresent<std::string>("missing"), std::nullopt);
  EXPECT_EQ(reader.decodeIfPresent<std::string>("b"), "x");
}

TEST(JsonReader, LastOfARepeatedKeyWins) {
  // A repeated key is no parse error; the choice between the two values shows only when the member
  // is read.
  const JsonValue root = JsonParser::parse(R"({"a":1,"a":2})");
  EXPECT_EQ(JsonReader(root, JsonFormat{}).decode<int>("a"), 2);
}

TEST(JsonReader, DatesFollowTheFormatAndAreStrict) {
  const JsonFormat iso;
  const JsonValue good = JsonParser::parse(R"({"d":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(dates::wholeSecondsSince1970(JsonReader(good, iso).decode<Date>("d")), 1714564800);
  // Refused in turn: a fraction of a second, a space in place of the T, month 13, and a number
  // where this style wants a string.
  for (const char* text : {R"({"d":"2024-05-01T12:00:00.5Z"})", R"({"d":"2024-05-01 12:00:00Z"})",
                           R"({"d":"2024-13-01T12:00:00Z"})", R"({"d":12})"}) {
    const JsonValue root = JsonParser::parse(text);
    EXPECT_THROW(JsonReader(root, iso).decode<Date>("d"), JsonError) << text;
  }
  JsonFormat numeric;
  numeric.dates = JsonDateStyle::secondsSince2001;
  const JsonValue number = JsonParser::parse(R"({"d":1.5})");
  // The count is in microseconds since 1970. 2001 began at second 978307200, so 1.5 becomes
  // 978307201.5 seconds, or 978307201500000.
  EXPECT_EQ(JsonReader(number, numeric).decode<Date>("d").time_since_epoch().count(), 978307201500000);
  // The way back subtracts the same start: 978307202 - 978307200 = 2, written without a fraction
  // in this format.
  EXPECT_EQ(Json::encode(JsonObjectBuilder(numeric).add("d", dates::fromWholeSeconds(978307202)).build(), numeric),
            R"({"d":2})");
}

TEST(JsonReader, DataIsStrictBase64) {
  const JsonValue root = JsonParser::parse(R"({"good":"AAE=","bad":"AAE"})");
  const JsonReader reader(root, JsonFormat{});
  // AAE= holds the bits of 0, 0 and 4 in groups of six; the first sixteen of them are the bytes 0
  // and 1.
  EXPECT_EQ(reader.decode<Bytes>("good"), (Bytes{0, 1}));
  // A space inside the text is not skipped. The value is a string, so the kind is dataCorrupted
  // and not typeMismatch.
  const JsonError error = failureOf(R"({"bad":"AA E="})", [](const JsonReader& r) { r.decode<Bytes>("bad"); });
  EXPECT_EQ(error.kind(), JsonError::Kind::dataCorrupted);
}

TEST(JsonParser, StreamedArrayElementsLeaveTheTreeAsTheyComplete) {
  std::vector<std::pair<std::size_t, std::string>> received;
  const JsonParser::ElementSink collect = [&](JsonValue&& element, std::size_t index) {
    // The element is turned into text at once, so the list keeps nothing of the value handed over.
    received.emplace_back(index, JsonWriter::write(element, JsonFormat{}));
  };
  // Only the top-level member of that name is streamed; the same name deeper down stays in the tree.
  const JsonValue tree = JsonParser::parse(R"({"a":1,"items":[{"x":[2]},"s",{"items":[3]},[]],"z":{"items":[4]}})",
                                           "items", collect);
  EXPECT_EQ(received, (std::vector<std::pair<std::size_t, std::string>>{
                          {0, R"({"x":[2]})"}, {1, R"("s")"}, {2, R"({"items":[3]})"}, {3, "[]"}}));
  // The streamed array stays in the tree as an empty one, so a reader still finds the member with
  // its type.
  EXPECT_EQ(JsonWriter::write(tree, JsonFormat{}), R"({"a":1,"items":[],"z":{"items":[4]}})");

  // Other shapes are left whole; text that is not JSON fails as in parse() even after elements left.
  received.clear();
  // Here the root is an array, so the "items" inside it is not a top-level member; in the next
  // check "items" is an object, which this call does not stream.
  EXPECT_EQ(JsonParser::parse(R"([{"items":[1]}])", "items", collect), JsonParser::parse(R"([{"items":[1]}])"));
  EXPECT_EQ(JsonParser::parse(R"({"items":{"a":1}})", "items", collect), JsonParser::parse(R"({"items":{"a":1}})"));
  EXPECT_TRUE(received.empty());
  try {
    JsonParser::parse(R"({"items":[1,2)", "items", collect);
    ADD_FAILURE() << "accepted a cut document";
  } catch (const JsonError& error) {
    EXPECT_EQ(error.kind(), JsonError::Kind::dataCorrupted);
  }
  // What the sink throws reaches the caller.
  EXPECT_THROW(JsonParser::parse(R"({"items":[1]})", "items",
                                 [](JsonValue&&, std::size_t) { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

TEST(JsonParser, StreamedObjectMembersLeaveTheTreeAsTheyComplete) {
  std::vector<std::pair<std::string, std::string>> received;
  const JsonParser::MemberSink collect = [&](std::string&& key, JsonValue&& value) {
    received.emplace_back(std::move(key), JsonWriter::write(value, JsonFormat{}));
  };
  // Nested keys inside a member, a repeated member key and the same name deeper down.
  const JsonValue tree = JsonParser::parseStreamingMembers(
      R"({"v":1,"entries":{"b":{"k":{"entries":{}}},"a":[1],"b":2},"z":{"entries":{"q":4}}})", "entries", collect);
  // Both values of the repeated key "b" arrive, in document order. Nothing is merged, so a sink
  // that wants the last one to win must see to it itself.
  EXPECT_EQ(received, (std::vector<std::pair<std::string, std::string>>{
                          {"b", R"({"k":{"entries":{}}})"}, {"a", "[1]"}, {"b", "2"}}));
  // The default format sorts keys, which is why "entries" comes before "v" here though it was
  // written after it.
  EXPECT_EQ(JsonWriter::write(tree, JsonFormat{}), R"({"entries":{},"v":1,"z":{"entries":{"q":4}}})");

  // An array under that name stays whole; a cut document fails as in parse().
  received.clear();
  EXPECT_EQ(JsonParser::parseStreamingMembers(R"({"entries":[1]})", "entries", collect),
            JsonParser::parse(R"({"entries":[1]})"));
  EXPECT_TRUE(received.empty());
  EXPECT_THROW(JsonParser::parseStreamingMembers(R"({"entries":{"a":1,)", "entries", collect), JsonError);
}

TEST(JsonReader, APartCutFromADocumentReportsPathsBelowItsPlace) {
  const JsonValue part = JsonParser::parse(R"({"kind":7,"tags":["a",null]})");
  const JsonFormat format;
  // The third argument is the place the part was cut from, and each reported path is joined to it:
  // the null in "tags" is reported as items[3].tags[1].
  const JsonReader reader(part, format, "items[3]");
  const struct {
    std::function<void()> read;
    const char* path;
  } cases[] = {
      {[&] { reader.decode<std::string>("kind"); }, "items[3].kind"},
      {[&] { reader.decode<std::string>("name"); }, "items[3].name"},
      {[&] { reader.decode<std::vector<std::string>>("tags"); }, "items[3].tags[1]"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no failure at " << c.path;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.codingPath(), c.path);
    }
  }
}

}  // namespace json_reader_test
}  // namespace kestrova
