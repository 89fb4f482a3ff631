/*
 * Tests the reader that walks legacy JSON documents piece by piece, from single values and strings
 * up to whole objects. A Source plays the file: it hands its text to the stream through a callback
 * and counts the calls, so a test can check results and reading behaviour together. failureOf
 * turns a thrown import error into a value that the case tables can compare, with nothing meaning
 * success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "phone/store/LegacyJSONStream.h"
#include "phone/store/LegacySnapshotImportError.h"

namespace kestrova {
namespace legacy_json_stream_test {

// The errors carry this name, so the expected errors below must be built from the same one.
constexpr const char* kToken = "doc.json";

// A document served from memory, counting how often the stream asks for more.
struct Source {
  std::string text;
  std::size_t offset = 0;
  int reads = 0;

  // The callback keeps a pointer to this Source, which therefore has to outlive the stream and
  // stay where it is. Once the text is used up it returns 0, and that is how the stream learns of
  // the end.
  LegacyJSONStream stream() {
    return LegacyJSONStream(
        [this](char* into, std::size_t capacity) {
          ++reads;
          const std::size_t count = std::min(capacity, text.size() - offset);
          std::memcpy(into, text.data() + offset, count);
          offset += count;
          return count;
        },
        kToken);
  }
};

// Catches the import error alone. An exception of another type leaves the function and fails the
// test.
template <class Body>
std::optional<LegacySnapshotImportError> failureOf(Body&& body) {
  try {
    body();
  } catch (const LegacySnapshotImportError& error) {
    return error;
  }
  return std::nullopt;
}

const auto malformed = LegacySnapshotImportError::malformed(kToken);
const auto tooLarge = LegacySnapshotImportError::valueTooLarge(kToken);

TEST(LegacyJSONStream, CopiesOneValueUpToItsRealEnd) {
  struct Case {
    std::string document;
    std::string stored;  // empty when the copy fails
    std::optional<LegacySnapshotImportError> error;
  };
  const Case cases[] = {
      {R"("a\"b\\" ,1)", R"("a\"b\\")", std::nullopt},  // escaped quote and backslash
      {R"(["]"] ,)", R"(["]"])", std::nullopt},         // a bracket inside a string keeps the depth
      {R"({"a":[1,{"b":"}"}]}x)", R"({"a":[1,{"b":"}"}]})", std::nullopt},
      {"[1}", "[1}", std::nullopt},          // pairs are not matched; the decoder refuses such text later
      {"-12.5e3", "-12.5e3", std::nullopt},  // a number that ends the file
      {"true]", "true", std::nullopt},
      {"\f1,", "\f1", std::nullopt},  // a form feed is not whitespace: it starts a scalar
      {"[1,2", "", malformed},        // the closing bracket never comes
      {R"("open)", "", malformed},
      {",", "", malformed},  // a scalar of no bytes
      {"", "", malformed},
  };
  for (const auto& c : cases) {
    Source source{c.document};
    auto stream = source.stream();
    // The text already in the target shows that copy appends to it and does not overwrite it.
    std::string target = "kept";
    const auto error = failureOf([&] { stream.copy(target, true); });
    EXPECT_EQ(error, c.error) << c.document;
    if (!c.error) {
      EXPECT_EQ(target, "kept" + c.stored) << c.document;
    }
  }
}

// A string with escapes is decoded strictly, so an unknown escape or a lone surrogate is
// malformed, while one without escapes is taken as raw bytes and repaired. The pair d83d de00
// joins to U+1F600, which is F0 9F 98 80 in UTF-8. A value that is no string, or no input at all,
// is malformed as well.
TEST(LegacyJSONStream, ReadsStringsWithEscapesAndRepairsBadUtf8) {
  struct Case {
    std::string document;
    std::optional<std::string> text;  // nothing: malformed
  };
  const Case cases[] = {
      {R"(  "plain")", "plain"},
      {R"("say \"hi\" \\ \/ \n")", "say \"hi\" \\ / \n"},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},                           // no escapes: the bad byte becomes U+FFFD
      {"\"tab\there\"", "tab\there"},  // raw control characters pass without escapes
      {R"("\x")", std::nullopt},       // an escape JSON does not know
      {R"("\ud800")", std::nullopt},   // a lone surrogate
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Source source{c.document};
    auto stream = source.stream();
    std::optional<std::string> text;
    const auto error = failureOf([&] { text = stream.readString(); });
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.document;
    } else {
      EXPECT_EQ(error, malformed) << c.document;
    }
  }
}

// Members go to the callback as they are met, so those before a fault have already been delivered
// when the error comes: {"a":1,} yields a=1 and then fails. A caller must not take delivered
// members as proof of a well-formed document.
TEST(LegacyJSONStream, WalksObjectMembersInOrderRepeatsIncluded) {
  struct Case {
    std::string document;
    std::vector<std::string> members;  // name=raw value, in order
    bool malformed;
  };
  const Case cases[] = {
      {"{}", {}, false},
      {" \r\n{ \t\n}\n ", {}, false},
      {R"({"a": 1, "b" :[2], "a":"3"})", {"a=1", "b=[2]", "a=\"3\""}, false},
      {"{\"a\":\f1}", {"a=\f1"}, false},
      {"\xEF\xBB\xBF{}", {}, true},  // a byte-order mark is not whitespace
      {"[]", {}, true},
      {R"({"a" 1})", {}, true},
      {R"({"a":1,})", {"a=1"}, true},
      {R"({"a":1 "b":2})", {"a=1"}, true},
      {R"({1:2})", {}, true},
      {"{\"a\":1", {"a=1"}, true},  // the input ends where "," or "}" is due
  };
  for (const auto& c : cases) {
    Source source{c.document};
    auto stream = source.stream();
    std::vector<std::string> members;
    const auto error = failureOf([&] {
      stream.readObject([&](const std::string& name) {
        std::string value;
        // The stream stands right after the colon when the callback runs. The callback skips the
        // whitespace itself and must consume the one value, or readObject will not find the comma
        // or brace it needs next.
        stream.skipWhitespace();
        stream.copy(value, true);
        members.push_back(name + "=" + value);
      });
      // Reached only when readObject returns normally. Whitespace after the closing brace still
      // counts as the end of the input.
      EXPECT_TRUE(stream.atEndOfInput()) << c.document;
    });
    EXPECT_EQ(members, c.members) << c.document;
    EXPECT_EQ(error, c.malformed ? std::optional(malformed) : std::nullopt) << c.document;
  }
}

TEST(LegacyJSONStream, StoresAtMostFourMebibytesOfOneValueButSkipsAnySize) {
  // The limit covers the whole raw value with its delimiters, so the filler is shorter by two
  // quotes here and by two brackets and two quotes in the array.
  const auto stringOf = [](std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; };
  const auto arrayOf = [](std::size_t bytes) { return "[\"" + std::string(bytes - 4, 'y') + "\"]"; };
  const std::size_t limit = LegacyJSONStream::maxValueBytes;
  for (const auto& value : {stringOf(limit), arrayOf(limit), std::string(limit, '7')}) {
    Source source{value + ","};
    auto stream = source.stream();
    std::string target;
    stream.copy(target, true);
    EXPECT_EQ(target.size(), limit);
    // The copy has to stop right behind the value, with the comma still unread.
    EXPECT_EQ(stream.peek(), ',');
  }
  // One byte over the limit fails when the value is stored but not when it is skipped. Skipping
  // leaves the target empty and the stream at the comma, so an oversized value nobody wants does
  // not spoil a document.
  for (const auto& value : {stringOf(limit + 1), arrayOf(limit + 1), std::string(limit + 1, '7')}) {
    Source stored{value};
    auto storing = stored.stream();
    std::string target = "prefix";
    EXPECT_EQ(failureOf([&] { storing.copy(target, true); }), tooLarge);

    Source skipped{value + ","};
    auto skipping = skipped.stream();
    std::string untouched;
    skipping.copy(untouched, false);
    EXPECT_TRUE(untouched.empty());
    EXPECT_EQ(skipping.peek(), ',');
  }
}

TEST(LegacyJSONStream, ReadsAcrossChunksAndNeverAsksAgainAfterTheEnd) {
  std::string value = "[\"";
  // The value grows past three chunks. Each seventh number is followed by an escaped quote and a
  // bracket, which would end the string or the array early if a chunk boundary made the reader
  // lose its state.
  for (int index = 0; value.size() < 3 * LegacyJSONStream::chunkSize + 100; ++index) {
    value += std::to_string(index) + (index % 7 == 0 ? "\\\"]" : ",");  // escaped quotes and brackets on boundaries too
  }
  value += "\"]";
  Source source{"  " + value + "\n\t"};
  auto stream = source.stream();
  stream.skipWhitespace();
  std::string copied;
  stream.copy(copied, true);
  EXPECT_EQ(copied, value);
  // Three full chunks and the start of a fourth.
  EXPECT_EQ(source.reads, 4);

  EXPECT_TRUE(stream.atEndOfInput());
  // Finding the end may itself cost a read, so the count is taken afterwards. From here on neither
  // peek nor skipWhitespace may call the source again.
  const int readsAtEnd = source.reads;
  EXPECT_EQ(stream.peek(), std::nullopt);
  EXPECT_EQ(stream.peek(), std::nullopt);
  stream.skipWhitespace();
  EXPECT_EQ(source.reads, readsAtEnd);
}

// take skips whitespace before it compares, so " :x" satisfies a colon. Another byte and the end
// of the input are both reported as malformed.
TEST(LegacyJSONStream, TakesOnlyTheRequiredStructuralByte) {
  Source source{" :x"};
  auto stream = source.stream();
  stream.take(':');
  EXPECT_EQ(failureOf([&] { stream.take(','); }), malformed);
  Source empty{"  "};
  auto atEnd = empty.stream();
  EXPECT_EQ(failureOf([&] { atEnd.take('{'); }), malformed);
}

}  // namespace legacy_json_stream_test
}  // namespace kestrova
