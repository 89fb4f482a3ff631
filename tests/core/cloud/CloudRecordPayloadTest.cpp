/*
 * Pins the text forms of cloud records: record names, type names, and the JSON of field values and
 * whole payloads. The tests go from the small parts to the whole, first names and single values in
 * both directions, then records built by the mapper and sent through JSON and back. Tables hold
 * the literal JSON, so a change of the stored form shows up here even if encoder and decoder still
 * agree with each other.
 */
#include <gtest/gtest.h>

#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/CloudRecordPayload.h"
#include "core/cloud/CloudRecordSamples.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace cloud_record_payload_test {

using RecordType = CloudKitSchema::RecordType;
using Value = CloudRecordFieldValue;

// Used by the tests with literal JSON, whose dates are therefore ISO 8601 texts. The round trip
// below also runs the other date style.
const JsonFormat kDeviceFileFormat{JsonDateStyle::iso8601};

// Without escaping, a name cannot be split back reliably: the single component "a:b" gives the
// same text as the two components "a" and "b". With no components there is no trailing colon.
TEST(CloudKitSchema, RecordNamesJoinComponentsWithoutEscaping) {
  struct Case {
    RecordType type;
    std::vector<std::string> components;
    const char* expected;
  };
  const Case cases[] = {
      {RecordType::device, {"D1"}, "Device:D1"},
      {RecordType::blob, {"B", "0"}, "Blob:B:0"},
      {RecordType::conflict, {"I", "3", "2"}, "Conflict:I:3:2"},
      {RecordType::root, {}, "Root"},
      {RecordType::item, {"a:b"}, "Item:a:b"},
      {RecordType::keyEnvelope, {"K/1"}, "KeyEnvelope:K/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudKitSchema::recordName(c.type, c.components), c.expected) << c.expected;
}

TEST(CloudKitSchema, RecordTypeTextsMatchExactly) {
  EXPECT_EQ(fromRawValue<RecordType>("Device"), RecordType::device);
  EXPECT_EQ(fromRawValue<RecordType>("KeyEnvelope"), RecordType::keyEnvelope);
  // Case, a trailing space and the empty text all count; nothing is trimmed or folded.
  for (const char* text : {"device", "DEVICE", "Folder", "", "Device "}) {
    EXPECT_FALSE(fromRawValue<RecordType>(text).has_value()) << text;
  }
}

TEST(CloudRecordFieldValue, DecodesEachKindFromItsJsonForm) {
  struct Case {
    const char* json;
    Value expected;
  };
  // The member name selects the kind and "_0" holds the value, except for null, whose object is
  // not looked into. "AQID" is Base64 for the bytes 1, 2, 3, and the smallest 64-bit integer must
  // survive without a detour through floating point.
  const Case cases[] = {
      {R"({"string":{"_0":"iPhone"}})", Value::string("iPhone")},
      {R"({"int64":{"_0":42}})", Value::int64(42)},
      {R"({"int":{"_0":3}})", Value::int_(3)},
      {R"({"int64":{"_0":-9223372036854775808}})", Value::int64(INT64_MIN)},
      {R"({"bool":{"_0":true}})", Value::bool_(true)},
      {R"({"data":{"_0":"AQID"}})", Value::data(Bytes{1, 2, 3})},
      {R"({"date":{"_0":"2023-11-14T22:13:20Z"}})", Value::date(dates::fromWholeSeconds(1700000000))},
      {R"({"null":{}})", Value::null()},
      {R"({"null":{"ignored":1}})", Value::null()},
      {R"({"string":{"_0":"x"},"other":5})", Value::string("x")},  // a member that names no kind is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(Json::decode<Value>(c.json, kDeviceFileFormat), c.expected) << c.json;
}

// The kind is part of the value, so equal numbers under int and int64 do not compare equal. Code
// that builds a field has to choose the same kind as the code it is compared with.
TEST(CloudRecordFieldValue, IntAndInt64AreDifferentValues) {
  EXPECT_NE(Json::decode<Value>(R"({"int":{"_0":3}})", kDeviceFileFormat),
            Json::decode<Value>(R"({"int64":{"_0":3}})", kDeviceFileFormat));
  EXPECT_NE(Value::int_(1), Value::bool_(true));
}

TEST(CloudRecordFieldValue, RefusesMalformedForms) {
  struct Case {
    const char* json;
    JsonError::Kind kind;
    const char* description;  // nullptr: the reader's own text
  };
  // The count covers known kinds only. An empty object and one with just "text" both count zero,
  // while null together with string counts two; each gives this message.
  const char* wrongCount = "Invalid number of keys found, expected one.";
  // A number of the wrong sort and one out of range fail differently: 1.5 is a type mismatch, but
  // 9223372036854775808, one above the largest 64-bit integer, is corrupted data.
  const Case cases[] = {
      {R"({})", JsonError::Kind::typeMismatch, wrongCount},
      {R"({"null":{},"string":{"_0":"x"}})", JsonError::Kind::typeMismatch, wrongCount},
      {R"({"text":{"_0":"x"}})", JsonError::Kind::typeMismatch, wrongCount},
      {R"({"string":{}})", JsonError::Kind::keyNotFound, nullptr},
      {R"({"string":{"_0":5}})", JsonError::Kind::typeMismatch, nullptr},
      {R"({"int64":{"_0":1.5}})", JsonError::Kind::typeMismatch, nullptr},
      {R"({"int64":{"_0":9223372036854775808}})", JsonError::Kind::dataCorrupted, nullptr},
      {R"({"null":5})", JsonError::Kind::typeMismatch, nullptr},
      {R"({"data":{"_0":"not base64!"}})", JsonError::Kind::dataCorrupted, nullptr},
  };
  for (const auto& c : cases) {
    try {
      Json::decode<Value>(c.json, kDeviceFileFormat);
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const JsonError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.json << ": " << error.what();
      // The description is compared only where the decoder of this type supplies the text.
      if (c.description != nullptr) {
        EXPECT_EQ(error.description(), c.description) << c.json;
      }
    }
  }
}

// Null keeps an empty object as its content, so each kind is written as an object with one member.
TEST(CloudRecordFieldValue, WritesTheWrappedForm) {
  EXPECT_EQ(Json::encode(Value::string("iPhone"), kDeviceFileFormat), R"({"string":{"_0":"iPhone"}})");
  EXPECT_EQ(Json::encode(Value::int64(42), kDeviceFileFormat), R"({"int64":{"_0":42}})");
  EXPECT_EQ(Json::encode(Value::int_(42), kDeviceFileFormat), R"({"int":{"_0":42}})");
  EXPECT_EQ(Json::encode(Value::null(), kDeviceFileFormat), R"({"null":{}})");
}

TEST(CloudRecordPayload, JsonRoundTripsEveryBuiltRecordInBothDateStyles) {
  const CloudKitRecordMapper mapper;
  const std::vector<CloudRecordPayload> payloads = {
      mapper.payload(testing::sampleDevice()),   mapper.payload(testing::sampleRoot()),
      mapper.payload(testing::sampleItem()),     mapper.payload(testing::sampleBlob()),
      mapper.payload(testing::sampleOperation()), mapper.payload(testing::sampleTombstone()),
      mapper.payload(testing::sampleKeyEnvelope()), mapper.payload(testing::sampleConflict()),
  };
  // The same format must be used for writing and reading, since the date style decides how a date
  // is represented. The samples use whole seconds, so neither style loses a fraction.
  for (const JsonFormat& format : {JsonFormat{JsonDateStyle::iso8601}, JsonFormat{JsonDateStyle::secondsSince2001}}) {
    for (const auto& payload : payloads) {
      EXPECT_EQ(Json::decode<CloudRecordPayload>(Json::encode(payload, format), format), payload) << payload.recordName;
    }
  }
}

TEST(CloudRecordPayload, DecodingTakesWhatTheDeviceFileHolds) {
  // Decoding checks the shape and not the meaning: an empty name, no fields and an unknown member
  // are all accepted.
  const auto empty = Json::decode<CloudRecordPayload>(
      R"({"recordType":"Device","recordName":"","fields":{},"extra":true})", kDeviceFileFormat);
  EXPECT_EQ(empty.recordType, RecordType::device);
  EXPECT_EQ(empty.recordName, "");
  EXPECT_TRUE(empty.fields.empty());

  // The type must match in case, and leaving out any one of the three members is an error, even
  // fields that could have been empty.
  for (const char* json : {R"({"recordType":"device","recordName":"x","fields":{}})",
                           R"({"recordName":"x","fields":{}})", R"({"recordType":"Device","fields":{}})",
                           R"({"recordType":"Device","recordName":"x"})"}) {
    EXPECT_THROW(Json::decode<CloudRecordPayload>(json, kDeviceFileFormat), JsonError) << json;
  }
}

}  // namespace cloud_record_payload_test
}  // namespace kestrova
