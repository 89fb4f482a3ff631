/*
 * Compares the text a JsonStreamWriter sends out in chunks with what JsonWriter gives for the
 * whole tree, and checks that calls in the wrong order throw. Random trees are walked by replay,
 * which turns each node into writer calls, while a sink joins the chunks. The writer wants its
 * calls in document order: a key before each value in an object, ends that match their beginnings,
 * and finish after one complete document. When the format sorts keys, the caller must deliver them
 * sorted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "platform/json/Json.h"

namespace kestrova {
namespace json_stream_writer_test {

// Replays a tree through the stream writer in the order the tree writer would lay it out.
void replay(JsonStreamWriter& writer, const JsonValue& value, bool sortKeys) {
  switch (value.type()) {
    case JsonValue::Type::array:
      writer.beginArray();
      for (const JsonValue& element : value.asArray()) replay(writer, element, sortKeys);
      writer.endArray();
      return;
    case JsonValue::Type::object: {
      // Sorting pointers leaves the const tree as it is and copies no members.
      std::vector<const JsonMember*> members;
      for (const JsonMember& member : value.asObject()) members.push_back(&member);
      if (sortKeys) {
        // Keys can repeat in the random trees, and a stable sort keeps equal keys in their written
        // order; an unstable one could swap their values and change the bytes.
        std::stable_sort(members.begin(), members.end(),
                         [](const JsonMember* left, const JsonMember* right) { return left->key < right->key; });
      }
      writer.beginObject();
      for (const JsonMember* member : members) {
        writer.key(member->key);
        replay(writer, member->value, sortKeys);
      }
      writer.endObject();
      return;
    }
    case JsonValue::Type::string: writer.string(value.asString()); return;
    case JsonValue::Type::boolean: writer.boolean(value.asBool()); return;
    case JsonValue::Type::null: writer.null(); return;
    case JsonValue::Type::integer: writer.integer(value.asInteger()); return;
    default: writer.value(value); return;
  }
}

JsonValue randomValue(std::mt19937& random, int depth) {
  // Below depth 3 only kinds 0 to 5 can be drawn, so no containers appear there and the recursion
  // ends at depth 4.
  const int kind = static_cast<int>(random() % (depth > 3 ? 6 : 8));
  switch (kind) {
    case 0: return JsonValue();
    case 1: return JsonValue::boolean(random() % 2 == 0);
    // The generator gives 0 to 4294967295, so the result runs from -2000000000 to 2294967295: both
    // signs, and past the signed 32-bit range.
    case 2: return JsonValue::integer(static_cast<std::int64_t>(random()) - 2'000'000'000);
    // Dividing by seven mostly gives endless fractions that need many digits; multiples of seven
    // give whole doubles.
    case 3: return JsonValue::number(static_cast<double>(random() % 100000) / 7.0);
    case 4:
    case 5: {
      std::string text;
      for (int count = static_cast<int>(random() % 12); count > 0; --count) {
        text += "ab/\"\\\n\x01zé"[random() % 10];
      }
      return JsonValue::string(text);
    }
    case 6: {
      JsonValue::Array elements;
      for (int count = static_cast<int>(random() % 5); count > 0; --count) {
        elements.push_back(randomValue(random, depth + 1));
      }
      return JsonValue::array(std::move(elements));
    }
    default: {
      JsonValue::Object members;
      for (int count = static_cast<int>(random() % 5); count > 0; --count) {
        // Six possible letters for up to four members make repeated keys likely. A braced list is
        // evaluated from left to right, so the key is drawn before the value and a seed gives the
        // same tree again.
        members.push_back({std::string(1, static_cast<char>('a' + random() % 6)), randomValue(random, depth + 1)});
      }
      return JsonValue::object(std::move(members));
    }
  }
}

TEST(JsonStreamWriter, GivesTheTreeWritersBytesInEveryLayout) {
  std::mt19937 random(20261213);
  for (int round = 0; round < 400; ++round) {
    const JsonValue tree = randomValue(random, 0);
    for (int layout = 0; layout < 4; ++layout) {
      JsonFormat format;
      // Bit 0 of the layout chooses the pretty form, together with escaped slashes, and bit 1
      // chooses sorted keys; layout 3 has them all.
      format.pretty = (layout & 1) != 0;
      format.sortedKeys = (layout & 2) != 0;
      format.escapeSlashes = format.pretty;
      std::string streamed;
      // A tiny threshold makes every value cross a flush.
      JsonStreamWriter writer(format, [&](std::string_view chunk) { streamed += chunk; }, 8);
      // The replay must follow the format's own key order, since a sorting writer refuses a key
      // that comes too early in the alphabet.
      replay(writer, tree, format.sortedKeys);
      writer.finish();
      ASSERT_EQ(streamed, JsonWriter::write(tree, format)) << "round " << round << " layout " << layout;
    }
  }
}

TEST(JsonStreamWriter, HoldsNoMoreThanOneChunkBetweenFlushes) {
  std::size_t largestChunk = 0;
  std::size_t total = 0;
  JsonStreamWriter writer(JsonFormat{}, [&](std::string_view chunk) {
    largestChunk = std::max(largestChunk, chunk.size());
    total += chunk.size();
  }, 4096);
  writer.beginArray();
  for (int index = 0; index < 100000; ++index) writer.string("item-" + std::to_string(index));
  writer.endArray();
  writer.finish();
  // The 100000 strings with their quotes and commas come to 1288891 bytes, far more than one
  // chunk, so the writer has to flush many times.
  EXPECT_GT(total, 1'000'000u);
  // A chunk may pass the threshold by the piece that crossed it. The longest item, "item-99999"
  // with quotes and comma, takes 13 bytes, well within the 64 allowed.
  EXPECT_LT(largestChunk, 4096u + 64u);
}

TEST(JsonStreamWriter, RefusesCallsOutOfPlace) {
  struct Case {
    const char* name;
    std::function<void(JsonStreamWriter&)> calls;
  };
  // The unsorted case relies on the default format, which sorts keys: "a" after "b" is refused
  // even though the calls are otherwise in place.
  const Case cases[] = {
      {"value without key", [](JsonStreamWriter& w) { w.beginObject(); w.integer(1); }},
      {"key in array", [](JsonStreamWriter& w) { w.beginArray(); w.key("a"); }},
      {"two keys", [](JsonStreamWriter& w) { w.beginObject(); w.key("a"); w.key("b"); }},
      {"key left without value", [](JsonStreamWriter& w) { w.beginObject(); w.key("a"); w.endObject(); }},
      {"mismatched end", [](JsonStreamWriter& w) { w.beginObject(); w.endArray(); }},
      {"end with nothing open", [](JsonStreamWriter& w) { w.endObject(); }},
      {"second document", [](JsonStreamWriter& w) { w.null(); w.null(); }},
      {"unsorted keys", [](JsonStreamWriter& w) { w.beginObject(); w.key("b"); w.null(); w.key("a"); }},
      {"finish with open container", [](JsonStreamWriter& w) { w.beginArray(); w.finish(); }},
      {"finish with nothing written", [](JsonStreamWriter& w) { w.finish(); }},
  };
  for (const Case& testCase : cases) {
    // Each case gets a new writer, so containers left open by one cannot affect the next.
    JsonStreamWriter writer(JsonFormat{}, [](std::string_view) {});
    EXPECT_THROW(testCase.calls(writer), JsonError) << testCase.name;
  }
}

}  // namespace json_stream_writer_test
}  // namespace kestrova
