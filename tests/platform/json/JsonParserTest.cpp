#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/json/JsonParser.h"
#include "platform/json/JsonError.h"
#include "support/CommaLocale.h"

// The parser against a long-established independent reader: the same documents accepted and refused,
// and the same values read, including long strings with every kind of special byte at every place
// of a machine word.
namespace kestrova {
namespace json_parser_test {

// The independent reader's tree as a JsonValue (member order as written; no repeated keys here).
JsonValue fromReference(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return JsonValue();
    case nlohmann::ordered_json::value_t::boolean: return JsonValue::boolean(value.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return JsonValue::integer(value.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: return JsonValue::unsignedInteger(value.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float: return JsonValue::number(value.get<double>());
    case nlohmann::ordered_json::value_t::string: return JsonValue::string(value.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      JsonValue::Array elements;
      for (const auto& element : value) elements.push_back(fromReference(element));
      return JsonValue::array(std::move(elements));
    }
    case nlohmann::ordered_json::value_t::object: {
      JsonValue::Object members;
      for (const auto& [key, member] : value.items()) members.push_back(JsonMember{key, fromReference(member)});
      return JsonValue::object(std::move(members));
    }
    default: ADD_FAILURE() << "unexpected type"; return JsonValue();
  }
}

bool accepted(const std::string& text) {
  try {
    JsonParser::parse(text);
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

void expectSameAsReference(const std::string& text) {
  // The reference reader takes a NUL byte as the end of its input; ours reads the whole text, and
  // a NUL is never allowed in JSON, outside a string or in one.
  if (text.find('\0') != std::string::npos) {
    EXPECT_FALSE(accepted(text)) << "document with a NUL byte: " << text;
    return;
  }
  std::optional<nlohmann::ordered_json> reference;
  try {
    reference = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
  }
  std::optional<JsonValue> ours;
  try {
    ours = JsonParser::parse(text);
  } catch (const JsonError& error) {
    EXPECT_EQ(error.kind(), JsonError::Kind::dataCorrupted);
  }
  ASSERT_EQ(ours.has_value(), reference.has_value()) << "document: " << text;
  if (ours) {
    EXPECT_EQ(*ours, fromReference(*reference)) << "document: " << text;
  }
}

TEST(JsonParser, AcceptsAndReadsExactlyWhatAStrictReaderDoes) {
  const std::vector<std::string> documents = {
      // Structure and white space.
      "{}", "[]", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", "{\"a\":{\"b\":[{},[],null]}}", "{\"a\":1,}", "[1 2]", "{\"a\" 1}",
      "{,}", "[,1]", "{\"a\":1}}", "[[]", "{1:2}", "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "[1]\xEF\xBB\xBF", std::string("[1]\0", 4), std::string("[1] \0x", 6), std::string("[1\0]", 4), std::string("\0[1]", 4),
      std::string("\"a\0b\"", 5),
      "\v[1]", "[1]\f",
      // Literals.
      "true", "false", "null", "[true,false,null]", "tru", "nulll", "True", "[nul]",
      // Numbers.
      "0", "-0", "-", "01", "-01", "1.", ".5", "1.5", "-1.5e3", "1E+2", "1e-2", "1e", "1e+", "+1", "0x10",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "-18446744073709551616", "1e308", "1e309", "-1e309",
      "1e-400", "123456789012345678901234567890", "0.1", "2.5e-308", "[1.7976931348623157e308]",
      // Strings and escapes.
      R"("")", R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0041\u00e9\u20AC\ud83d\ude00")", R"("\u0000")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\u12")", R"("\u12G4")", R"("\x")",
      R"("\')", "\"a\tb\"", "\"a\nb\"", "\"\x7f\"", "\"abc", "\"abc\\", "\"\\u",
      // UTF-8: valid forms at each length, and the malformed ones.
      "\"\xC3\xA9\"", "\"\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xC0\x80\"",
      "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF0\x80\x80\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x82\"", "\"\xC3\x28\"", "\"\xFF\"",
      // Keys follow the string rules too.
      "{\"\\u00e9\":1}", "{\"\xC3\":1}", "{\"a\\q\":1}",
  };
  for (const auto& text : documents) expectSameAsReference(text);
}

TEST(JsonParser, RefusesWhateverFollowsTheDocumentButWhiteSpace) {
  const std::string nulThenBytes("{\"a\":1}\0garbage", 15);
  EXPECT_FALSE(accepted(nulThenBytes));
  EXPECT_FALSE(accepted(std::string("{}\0", 3)));
  EXPECT_FALSE(accepted("{} x"));
  EXPECT_TRUE(accepted("{} \r\n\t"));
}

// Out-of-range numbers: too small reads as zero, as the reference reads it; too large is refused.
TEST(JsonParser, ReadsNumbersBeyondADoublesRangeAsAStrictReaderDoes) {
  for (const std::string text : {"1e-400", "-1e-400", "0.000e5", "0.0000000000000000000001e-310", "123e-330", "1e309",
                                 "-1e309", "100000000000000000000000000000000000e300", "1e99999999999999999999",
                                 "1e-99999999999999999999", "0.00000000000000000001e330"}) {
    expectSameAsReference(text);
  }
}

// The tray runs with the locale of its environment, where the decimal point may be a comma.
TEST(JsonParser, ReadsNumbersTheSameUnderACommaLocale) {
  std::optional<JsonValue> read;
  {
    const testing::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale can be built here";
    read = JsonParser::parse(R"({"latitude":15.038806,"half":15.5,"big":-2.5e3})");
  }
  EXPECT_EQ(*read, JsonValue::object({JsonMember{"latitude", JsonValue::number(15.038806)},
                                      JsonMember{"half", JsonValue::number(15.5)},
                                      JsonMember{"big", JsonValue::number(-2500.0)}}));
}

TEST(JsonParser, LongStringsKeepEveryByteWhereverTheSpecialOneFalls) {
  const std::string run = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  const std::vector<std::string> specials = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                             "\x01", "\"", "\x7f", "\xC3", "\x80", "/", " ", "\x1f"};
  for (const auto& special : specials) {
    // Every place in and just past the first two sixteen-byte steps.
    for (std::size_t at = 0; at <= 33; ++at) {
      const std::string text = run.substr(0, at) + special + run.substr(at);
      expectSameAsReference("{\"k\":\"" + text + "\"}");
      expectSameAsReference("[\"" + text + "\",\"" + run.substr(0, 33 - at) + "\"]");
    }
  }
  std::string bulk(1 << 20, 'Q');
  bulk[bulk.size() / 2] = '\xC3';
  expectSameAsReference("\"" + bulk + "\"");
  bulk[bulk.size() / 2 + 1] = '\xA9';
  expectSameAsReference("{\"bytes\":\"" + bulk + "\"}");
}

// Outside input: documents of every kind the routes take, mutated byte by byte (a fixed seed, so a
// failure repeats), are accepted or refused, and read, as the independent reader does.
TEST(JsonParser, MutatedDocumentsAreReadAsTheIndependentReaderReadsThem) {
  const std::vector<std::string> seeds = {
      R"({"clientProtocol":1,"clientBuild":"phone 4.2"})",
      R"({"v":1,"box":"QUJDREVGR0g=","nonce":"AAECAwQFBgcICQoL","keyID":"k-1","items":[1,-2.5e3,true,null,{}]})",
      R"({"uploadID":"0F8FAD5B-D9CB-469F-A165-70867728950E","offset":524288,"bytes":"\u00e9\ud83d\ude00\n","last":false})",
      R"([{"name":"caf\u00e9 notes.txt","size":18446744073709551615,"mtime":-9223372036854775808}])",
  };
  const std::string alphabet = std::string("{}[]\",:\\ \tuetrfnal0123456789.-+eE") + std::string("\0\x80\xC3\xFF", 4);
  std::mt19937 random(20261214);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int edit = 0; edit < edits && !text.empty(); ++edit) {
      const std::size_t at = random() % text.size();
      const char byte = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = byte; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        default: text.erase(at, 1 + random() % 3); break;
      }
    }
    expectSameAsReference(text);
    if (::testing::Test::HasFailure()) break;  // one document shows the fault; the rest would repeat it
  }
}

}  // namespace json_parser_test
}  // namespace kestrova
