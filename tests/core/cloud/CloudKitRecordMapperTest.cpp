/*
 * Checks the mapping between typed cloud records and payloads of named, typed fields, in both
 * directions. Samples are built into payloads, and the reading tests then read them back either
 * untouched or with a few fields altered. A read checks the record type first and then the fields
 * in a fixed order, and the first failure is thrown as an error naming the field. Identity comes
 * from the fields; the record name is only written.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/CloudRecordSamples.h"

namespace kestrova {
namespace cloud_kit_record_mapper_test {

using RecordType = CloudKitSchema::RecordType;
using Value = CloudRecordFieldValue;
using Error = CloudKitRecordMappingError;

const CloudKitRecordMapper mapper;

TEST(CloudKitRecordMapper, EveryReadableTypeRoundTrips) {
  // The plain sample item has null for its parent, content hash and deletion date, so this second
  // item, with those set, covers the other form of the optional members. The envelope with a
  // revocation date does the same for revokedAt.
  auto item = testing::sampleItem("I2", "folder-1");
  item.contentHash = "sha256:def";
  item.deletedAt = testing::sampleDate(9);
  auto envelope = testing::sampleKeyEnvelope();
  envelope.revokedAt = testing::sampleDate(10);

  EXPECT_EQ(mapper.device(mapper.payload(testing::sampleDevice())), testing::sampleDevice());
  EXPECT_EQ(mapper.root(mapper.payload(testing::sampleRoot())), testing::sampleRoot());
  EXPECT_EQ(mapper.item(mapper.payload(testing::sampleItem())), testing::sampleItem());
  EXPECT_EQ(mapper.item(mapper.payload(item)), item);
  EXPECT_EQ(mapper.blob(mapper.payload(testing::sampleBlob("B", 3))), testing::sampleBlob("B", 3));
  EXPECT_EQ(mapper.operation(mapper.payload(testing::sampleOperation())), testing::sampleOperation());
  EXPECT_EQ(mapper.tombstone(mapper.payload(testing::sampleTombstone())), testing::sampleTombstone());
  EXPECT_EQ(mapper.keyEnvelope(mapper.payload(testing::sampleKeyEnvelope())), testing::sampleKeyEnvelope());
  EXPECT_EQ(mapper.keyEnvelope(mapper.payload(envelope)), envelope);
}

// A record name is the type and the identity joined by colons, followed for some types by numbers
// such as a blob's chunk index. A colon inside an identifier is not escaped, as "Item:a:b" shows,
// so splitting a name at its colons does not reliably give the identifier back.
TEST(CloudKitRecordMapper, NamesAndKindsOfBuiltPayloads) {
  EXPECT_EQ(mapper.payload(testing::sampleBlob("B", 0)).recordName, "Blob:B:0");
  EXPECT_EQ(mapper.payload(testing::sampleBlob("B", 12)).recordName, "Blob:B:12");
  EXPECT_EQ(mapper.payload(testing::sampleTombstone("I", 8)).recordName, "Tombstone:I:8");
  EXPECT_EQ(mapper.payload(testing::sampleConflict()).recordName, "Conflict:I:7:5");
  EXPECT_EQ(mapper.payload(testing::sampleItem("a:b")).recordName, "Item:a:b");

  const auto item = mapper.payload(testing::sampleItem());
  // The 15 fields include the three that are null. An absent optional is written as an explicit
  // null, because reading a payload that lacks the field altogether fails with missingField.
  EXPECT_EQ(item.fields.size(), 15u);
  for (const char* optional : {"parentID", "contentHash", "deletedAt"}) EXPECT_EQ(*item.field(optional), Value::null());
  EXPECT_EQ(*item.field("generation"), Value::int64(7));
  // Chunk 2 of the sample covers bytes 200 to 300. The index is an int and the offsets are int64,
  // and the kinds are not interchangeable: a read refuses either one in place of the other.
  const auto blob = mapper.payload(testing::sampleBlob("B", 2));
  EXPECT_EQ(*blob.field("chunkIndex"), Value::int_(2));
  EXPECT_EQ(*blob.field("byteRangeStart"), Value::int64(200));
  EXPECT_EQ(*blob.field("byteRangeEnd"), Value::int64(300));
  EXPECT_EQ(*mapper.payload(testing::sampleKeyEnvelope()).field("keyVersion"), Value::int_(2));
  EXPECT_EQ(*mapper.payload(testing::sampleOperation()).field("baseVersion"), Value::int64(4));
  EXPECT_EQ(*mapper.payload(testing::sampleOperation()).field("operationType"), Value::string("delete"));
}

TEST(CloudKitRecordMapper, NormalizedNameIsTheFullLowerCaseAndIsNeverRead) {
  auto item = testing::sampleItem();
  item.name = "Ärger.TXT";
  auto payload = mapper.payload(item);
  // Lowering has to reach beyond ASCII: "Ä" becomes "ä", where a byte-wise lowering would leave it
  // unchanged.
  EXPECT_EQ(*payload.field("normalizedName"), Value::string("ärger.txt"));
  // With the field gone the item still reads back equal, so the name is the only source and a
  // normalized name that disagrees with it would go unnoticed here.
  payload.fields.erase("normalizedName");
  EXPECT_EQ(mapper.item(payload), item);
}

// Changes one field of a built payload; nullopt removes it.
CloudRecordPayload with(CloudRecordPayload payload, const std::string& field, std::optional<Value> value) {
  // An empty optional and Value::null() mean different things: the first takes the field out,
  // which reads as missing, while the second keeps the field with a null in it, which a required
  // text reports as a wrong type.
  if (value) {
    // A plain insert would keep the value the payload already has, and the case would then test an
    // unchanged payload.
    payload.fields.insert_or_assign(field, *value);
  } else {
    payload.fields.erase(field);
  }
  return payload;
}

TEST(CloudKitRecordMapper, RefusesPayloadsThatDoNotReadAsTheirRecord) {
  // These valid payloads are shared by the cases below, whose lambdas capture them by reference.
  // That works because with() takes its payload by value and changes only the copy.
  const auto item = mapper.payload(testing::sampleItem());
  const auto blob = mapper.payload(testing::sampleBlob());
  const auto device = mapper.payload(testing::sampleDevice());
  const auto envelope = mapper.payload(testing::sampleKeyEnvelope());
  const auto operation = mapper.payload(testing::sampleOperation());
  const auto root = mapper.payload(testing::sampleRoot());
  const auto tombstone = mapper.payload(testing::sampleTombstone());
  struct Case {
    const char* what;
    std::function<void()> read;
    Error expected;
  };
  // Two cases hold two faults to pin the order. A device payload read as a root also lacks rootID,
  // yet the wrong type is reported; an item without syncState and with a number in rootID reports
  // rootID, which is read earlier. The remaining cases separate a field that is absent, one of the
  // wrong kind, and one of the right kind whose value breaks a rule. For example, newGeneration 3
  // is refused beside the sample operation's baseVersion of 4.
  const Case cases[] = {
      {"optional member left out", [&] { mapper.item(with(item, "parentID", std::nullopt)); },
       Error::missingField("parentID")},
      {"int where int64 belongs", [&] { mapper.item(with(item, "generation", Value::int_(7))); },
       Error::wrongFieldType("generation")},
      {"int64 where int belongs", [&] { mapper.blob(with(blob, "chunkIndex", Value::int64(0))); },
       Error::wrongFieldType("chunkIndex")},
      {"enumeration text in another case", [&] { mapper.item(with(item, "kind", Value::string("Folder"))); },
       Error::wrongFieldType("kind")},
      {"null in a required text", [&] { mapper.item(with(item, "name", Value::null())); },
       Error::wrongFieldType("name")},
      {"unknown platform", [&] { mapper.device(with(device, "platform", Value::string("watch"))); },
       Error::wrongFieldType("platform")},
      {"type checked before fields", [&] { mapper.root(with(device, "rootID", std::nullopt)); },
       Error::wrongRecordType(RecordType::root, RecordType::device)},
      {"first failing field in reading order wins",
       [&] { mapper.item(with(with(item, "syncState", std::nullopt), "rootID", Value::int64(1))); },
       Error::wrongFieldType("rootID")},
      // Values of the right kind that break the record's rules.
      {"empty identifier", [&] { mapper.item(with(item, "itemID", Value::string(""))); },
       Error::invalidFieldValue("itemID")},
      {"empty optional identifier", [&] { mapper.item(with(item, "parentID", Value::string(""))); },
       Error::invalidFieldValue("parentID")},
      {"empty item name", [&] { mapper.item(with(item, "name", Value::string(""))); },
       Error::invalidFieldValue("name")},
      {"negative size", [&] { mapper.item(with(item, "size", Value::int64(-1))); }, Error::invalidFieldValue("size")},
      {"negative generation", [&] { mapper.item(with(item, "baseVersion", Value::int64(-3))); },
       Error::invalidFieldValue("baseVersion")},
      {"empty display name", [&] { mapper.root(with(root, "displayName", Value::string(""))); },
       Error::invalidFieldValue("displayName")},
      {"negative chunk index", [&] { mapper.blob(with(blob, "chunkIndex", Value::int_(-1))); },
       Error::invalidFieldValue("chunkIndex")},
      {"range ends before it starts", [&] { mapper.blob(with(blob, "byteRangeEnd", Value::int64(-1))); },
       Error::invalidFieldValue("byteRangeEnd")},
      {"negative range start", [&] { mapper.blob(with(blob, "byteRangeStart", Value::int64(-5))); },
       Error::invalidFieldValue("byteRangeStart")},
      {"empty content hash", [&] { mapper.blob(with(blob, "contentHash", Value::string(""))); },
       Error::invalidFieldValue("contentHash")},
      {"empty asset", [&] { mapper.blob(with(blob, "encryptedAsset", Value::data({}))); },
       Error::invalidFieldValue("encryptedAsset")},
      {"generation lowered", [&] { mapper.operation(with(operation, "newGeneration", Value::int64(3))); },
       Error::invalidFieldValue("newGeneration")},
      {"negative origin sequence", [&] { mapper.operation(with(operation, "originSequence", Value::int64(-1))); },
       Error::invalidFieldValue("originSequence")},
      {"negative deleted generation",
       [&] { mapper.tombstone(with(tombstone, "deletedGeneration", Value::int64(-1))); },
       Error::invalidFieldValue("deletedGeneration")},
      {"key version 0", [&] { mapper.keyEnvelope(with(envelope, "keyVersion", Value::int_(0))); },
       Error::invalidFieldValue("keyVersion")},
      {"empty wrapped key", [&] { mapper.keyEnvelope(with(envelope, "wrappedKey", Value::data({}))); },
       Error::invalidFieldValue("wrappedKey")},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // Reached only when the read did not throw. An exception of another type is not caught
      // below, so it fails the test and ends the loop before the later cases run.
      ADD_FAILURE() << c.what << ": read";
    } catch (const Error& error) {
      EXPECT_EQ(error, c.expected) << c.what << ": " << error.what();
    }
  }
}

// An empty trust state is accepted, unlike an empty identifier or display name, because no rule is
// applied to this text. A field the mapper does not know is ignored rather than refused.
TEST(CloudKitRecordMapper, FreeTextsAreTakenAsTheyAre) {
  auto device = mapper.payload(testing::sampleDevice());
  device.fields.insert_or_assign("trustState", Value::string(""));
  device.fields.insert_or_assign("unlisted", Value::bool_(true));
  // The name now contradicts the deviceID field, and the read must neither fail nor follow it.
  device.recordName = "Device:somebody-else";
  const auto read = mapper.device(device);
  EXPECT_EQ(read.trustState, "");
  EXPECT_EQ(read.deviceID.rawValue(), "D1");  // identity from the fields, not the name
}

}  // namespace cloud_kit_record_mapper_test
}  // namespace kestrova
