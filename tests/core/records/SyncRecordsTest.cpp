/*
 * Writes sync records as v3 JSON, reads them back and checks what decoding refuses. One test fixes
 * the exact text, the next round-trips the record types, and the refusal test changes one JSON
 * member at a time through decodeWith() and compares the reported path and message. The death test
 * covers rules that the constructors enforce by ending the process. The tests share kV3 and
 * plainItem(), which none of them alters.
 */
#include <gtest/gtest.h>

#include "core/records/SyncRecords.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace sync_records_test {

const JsonFormat kV3 = V3Protocol::makeEncoder();

Date at(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

// The three std::nullopt arguments are parentID, contentHash and deletedAt, in that order.
// generation is 2 and contentVersion is 1, so mixing up the two would change the expected text.
ItemRecord plainItem() {
  return ItemRecord(ItemID("item-1"), RootID("root-1"), std::nullopt, "a/b.txt", ItemKind::file, SyncGeneration(2),
                    SyncGeneration(1), std::nullopt, 42, at(1714564800), std::nullopt, SyncGeneration(1),
                    DeviceID("mac-1"), SyncState::synced);
}

TEST(SyncRecords, ItemRecordWritesExactlyItsPresentFields) {
  // An absent optional must leave no key behind, not even a null. Generations are objects with a
  // value member, while IDs are plain strings.
  EXPECT_EQ(Json::encode(plainItem(), kV3),
            R"({"baseVersion":{"value":1},"contentVersion":{"value":1},"deviceLastWriter":"mac-1",)"
            R"("generation":{"value":2},"itemID":"item-1","kind":"file","modifiedAt":"2024-05-01T12:00:00Z",)"
            R"("name":"a/b.txt","rootID":"root-1","size":42,"syncState":"synced"})");

  ItemRecord full = plainItem();
  full.parentID = ItemID("item-0");
  full.contentHash = "abc";
  full.deletedAt = at(1714564801);
  JsonFormat tableOrder = kV3;
  // Sorting would hide the record's own member order, so it is switched off in this copy.
  tableOrder.sortedKeys = false;
  EXPECT_EQ(Json::encode(full, tableOrder),
            R"({"itemID":"item-1","rootID":"root-1","parentID":"item-0","name":"a/b.txt","kind":"file",)"
            R"("generation":{"value":2},"contentVersion":{"value":1},"contentHash":"abc","size":42,)"
            R"("modifiedAt":"2024-05-01T12:00:00Z","deletedAt":"2024-05-01T12:00:01Z",)"
            R"("baseVersion":{"value":1},"deviceLastWriter":"mac-1","syncState":"synced"})");
  EXPECT_EQ(Json::decode<ItemRecord>(Json::encode(full, kV3), kV3), full);
}

TEST(SyncRecords, EveryRecordRoundTrips) {
  const DeviceRecord device(DeviceID("phone"), PlatformKind::iPhone, Bytes{1, 2, 3}, at(10), "trusted");
  const RootRecord root(RootID("r"), "Documents", DeviceID("mac"), at(20), "private-cloudkit");
  const BlobRecord blob(BlobID("b"), ItemID("i"), "hash", 0, HalfOpenRange{0, 4096}, Bytes{9}, KeyEnvelopeID("k"),
                        SyncState::uploading, SyncGeneration(1));
  // An operation may carry empty bytes, whereas a blob with an empty encryptedAsset is refused on
  // decoding.
  const OperationRecord operation(OperationID("o"), ItemID("i"), OperationType::delete_, SyncGeneration(1),
                                  SyncGeneration(2), DeviceID("mac"), 7, Bytes{}, at(30));
  const TombstoneRecord tombstone(ItemID("i"), ItemID("p"), SyncGeneration(3), at(40), DeviceID("mac"));
  const KeyEnvelopeRecord envelope(KeyEnvelopeID("k"), RootID("r"), DeviceID("phone"), Bytes{5}, 1, at(50));
  const ConflictRecord conflict(ItemID("i"), SyncGeneration(4), SyncGeneration(3), "both edited", at(60));

  EXPECT_EQ(Json::decode<DeviceRecord>(Json::encode(device, kV3), kV3), device);
  EXPECT_EQ(Json::decode<RootRecord>(Json::encode(root, kV3), kV3), root);
  EXPECT_EQ(Json::encode(blob.byteRange, kV3), "[0,4096]");
  EXPECT_EQ(Json::decode<BlobRecord>(Json::encode(blob, kV3), kV3), blob);
  EXPECT_EQ(Json::decode<OperationRecord>(Json::encode(operation, kV3), kV3), operation);
  EXPECT_EQ(Json::decode<TombstoneRecord>(Json::encode(tombstone, kV3), kV3), tombstone);
  // This record is checked through isRevoked() alone, which needs the revocation date at(50) to
  // survive the trip.
  EXPECT_TRUE(Json::decode<KeyEnvelopeRecord>(Json::encode(envelope, kV3), kV3).isRevoked());
  EXPECT_EQ(Json::decode<ConflictRecord>(Json::encode(conflict, kV3), kV3), conflict);

  ItemRecord other = plainItem();
  other.syncState = SyncState::blocked;
  EXPECT_NE(other, plainItem());
}

// Replaces one member of a valid record's JSON and decodes it again.
template <class Record>
std::string decodeWith(const Record& record, const char* key, const char* replacement) {
  // Changing the value tree keeps the other members valid, so a refusal can be traced to the one
  // that was replaced or removed.
  JsonValue value = encodeJson(record, kV3);
  // A null pointer removes the key; the text "null" keeps it with a JSON null value. Other
  // replacements are JSON source too, so a string must bring its own quotes.
  if (replacement == nullptr) {
    auto& members = value.asObject();
    std::erase_if(members, [&](const JsonMember& member) { return member.key == key; });
  } else {
    value.set(key, JsonParser::parse(replacement));
  }
  try {
    // Going back through text puts the change before the parser as well. An exception other than
    // JsonError leaves the helper and fails the test.
    Json::decode<Record>(JsonWriter::write(value, kV3), kV3);
    return "accepted";
  } catch (const JsonError& error) {
    return error.codingPath() + ": " + error.description();
  }
}

TEST(SyncRecords, DecodingChecksFieldsAndTheRecordsOwnRules) {
  const ItemRecord item = plainItem();
  const DeviceRecord device(DeviceID("phone"), PlatformKind::iPhone, Bytes{1}, at(10), "trusted");
  const BlobRecord blob(BlobID("b"), ItemID("i"), "hash", 0, HalfOpenRange{0, 10}, Bytes{9}, KeyEnvelopeID("k"),
                        SyncState::synced, SyncGeneration(1));
  const OperationRecord operation(OperationID("o"), ItemID("i"), OperationType::modify, SyncGeneration(1),
                                  SyncGeneration(2), DeviceID("mac"), 7, Bytes{}, at(30));
  const KeyEnvelopeRecord envelope(KeyEnvelopeID("k"), RootID("r"), DeviceID("phone"), Bytes{5}, 1, std::nullopt);

  // For this optional field null counts as absent, but an empty string is a value and must meet
  // the ID's rule.
  EXPECT_EQ(decodeWith(item, "parentID", "null"), "accepted");
  EXPECT_EQ(decodeWith(item, "parentID", R"("")"), "parentID: ItemID cannot be empty");
  EXPECT_EQ(decodeWith(item, "name", R"("")"), "name: name cannot be empty");
  EXPECT_EQ(decodeWith(item, "size", "-1"), "size: size cannot be negative");
  EXPECT_EQ(decodeWith(item, "kind", R"("symlink")"), "kind: Cannot initialize ItemKind from invalid String value symlink");
  EXPECT_EQ(decodeWith(item, "modifiedAt", R"("2024-05-01T12:00:00.250Z")"),
            "modifiedAt: Expected date string to be ISO8601-formatted.");
  EXPECT_EQ(decodeWith(item, "syncState", nullptr), "syncState: No value associated with key \"syncState\".");

  // An unknown platform is accepted, unlike an unknown item kind or operation type, yet the key is
  // still required.
  EXPECT_EQ(decodeWith(device, "platform", R"("tv")"), "accepted");
  EXPECT_EQ(decodeWith(device, "platform", nullptr), "platform: No value associated with key \"platform\".");
  EXPECT_EQ(decodeWith(device, "publicKey", R"("not base64")"), "publicKey: Encountered Data is not valid Base64.");

  EXPECT_EQ(decodeWith(blob, "byteRange", "[10,5]"), "byteRange: Cannot initialize a range with lowerBound > upperBound");
  // A third element does no harm, and equal bounds, an empty half-open range, are allowed.
  EXPECT_EQ(decodeWith(blob, "byteRange", "[5,5,99]"), "accepted");
  EXPECT_EQ(decodeWith(blob, "byteRange", "[5]"), "byteRange: A range needs a lower and an upper bound.");
  EXPECT_EQ(decodeWith(blob, "byteRange", "[-1,5]"), "byteRange: byteRange cannot start below 0");
  EXPECT_EQ(decodeWith(blob, "encryptedAsset", R"("")"), "encryptedAsset: encryptedAsset cannot be empty");
  EXPECT_EQ(decodeWith(blob, "chunkIndex", "-3"), "chunkIndex: chunkIndex cannot be negative");

  EXPECT_EQ(decodeWith(operation, "type", R"("copy")"), "type: Cannot initialize OperationType from invalid String value copy");
  // baseGeneration stays 1, so 0 breaks a rule between two fields; the error is reported on the
  // newGeneration path.
  EXPECT_EQ(decodeWith(operation, "newGeneration", R"({"value":0})"),
            "newGeneration: newGeneration cannot be below baseGeneration");
  EXPECT_EQ(decodeWith(operation, "originSequence", "-1"), "originSequence: originSequence cannot be negative");

  EXPECT_EQ(decodeWith(envelope, "revokedAt", R"("2024-05-01T12:00:00Z")"), "accepted");
  EXPECT_EQ(decodeWith(envelope, "keyVersion", "0"), "keyVersion: keyVersion must be at least 1");
  EXPECT_FALSE(Json::decode<KeyEnvelopeRecord>(Json::encode(envelope, kV3), kV3).isRevoked());
}

TEST(SyncRecordsDeathTest, ConstructorsAssertTheirRules) {
  EXPECT_DEATH(RootRecord(RootID("r"), "", DeviceID("d"), at(0), "p"), "display name");
  // Going from generation 2 to 1 breaks the rule that decoding reports as a JsonError, but here it
  // ends the process. EXPECT_DEATH runs the statement in a child process and matches the text
  // against its stderr.
  EXPECT_DEATH(OperationRecord(OperationID("o"), ItemID("i"), OperationType::move, SyncGeneration(2),
                               SyncGeneration(1), DeviceID("d"), 0, Bytes{}, at(0)),
               "lower the generation");
}

}  // namespace sync_records_test
}  // namespace kestrova
