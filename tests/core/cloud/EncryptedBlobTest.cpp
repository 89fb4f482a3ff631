/*
 * Checks the sealing of file content from the raw key up to opening a blob record into memory or
 * into a file. BlobFixture holds an item, a blob and an envelope that agree; a test changes one of
 * them, seals before or after the change, and looks at the resulting error. The order matters,
 * because sealing binds the fields as they are at that moment. Failures go through
 * materializeError, which runs both ways of opening and demands the same outcome from each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "CloudRecordSamples.h"
#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudSyncCryptoError.h"
#include "core/cloud/EncryptedBlobStore.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace encrypted_blob_test {

using testing::TemporaryFolder;
using testing::sampleDate;
using Error = CloudKitBlobContentMaterializerError;

const RootContentKey kKey(Bytes(32, 0x42));
// A valid key of the right length that differs from kKey, for boxes that must not open.
const RootContentKey kOtherKey(Bytes(32, 0x43));

std::string sha256Hex(std::string_view text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// A file item, its whole-file blob and its root's envelope that agree with each other.
struct BlobFixture {
  // Item and blob below are set for these five bytes. A test with other content must also change
  // the size, both hashes and the range before it seals.
  std::string content = "hello";
  KeyEnvelopeRecord envelope{KeyEnvelopeID("key-envelope-root-1-v1"), RootID("root-1"), DeviceID("phone-1"),
                             Bytes{1, 2, 3}, 1, std::nullopt};
  ItemRecord item{ItemID("item-1"), RootID("root-1"), ItemID("folder-1"), "a.txt", ItemKind::file,
                  SyncGeneration(3), SyncGeneration(3), sha256Hex("hello"), 5, sampleDate(1), std::nullopt,
                  SyncGeneration(0), DeviceID("mac-1"), SyncState::materialized};
  // The asset is a placeholder until seal() runs; as it stands it is no box at all.
  BlobRecord blob{BlobID("blob-item-1"), ItemID("item-1"), sha256Hex("hello"), 0, HalfOpenRange{0, 5}, Bytes{0},
                  KeyEnvelopeID("key-envelope-root-1-v1"), SyncState::synced, SyncGeneration(7)};

  // Seals `plaintext` (the content by default) under the AAD of the records as they are now.
  void seal(std::optional<std::string> plaintext = std::nullopt) {
    // Computed anew on each call, so a record change made before seal() is accepted on opening,
    // and one made after it is refused.
    const Bytes aad = CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(blob, item, envelope);
    blob.encryptedAsset = EncryptedBlobStore()
                              .encrypt(bytesOf(plaintext.value_or(content)), kKey, blob.keyEnvelopeID, ByteView(aad))
                              .combinedSealedBox;
  }
};

// Counts how often the key is asked for when a counter is given. The closure keeps the pointer, so
// the counter must outlive the materializer.
CloudKitEncryptedBlobMaterializer materializerWith(int* keyRequests = nullptr) {
  return CloudKitEncryptedBlobMaterializer(EncryptedBlobStore(), [keyRequests](const KeyEnvelopeRecord&) {
    if (keyRequests) ++*keyRequests;
    return kKey;
  });
}

// Turns the one expected error type into a value. Other exceptions pass through and fail the test.
std::optional<Error> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// The error of opening in memory; opening into a file must fail alike and leave no file behind.
std::optional<Error> materializeError(const CloudKitBlobMaterializationContext& context, int* keyRequests = nullptr) {
  // Only this run gets the counter, so the file run below does not add to the number of key
  // requests.
  const auto inMemory = errorOf([&] { materializerWith(keyRequests).materialize(context); });
  TemporaryFolder folder;
  const auto toFile = errorOf([&] { materializerWith().materializeToFile(context, folder / "content.bin"); });
  EXPECT_EQ(toFile, inMemory) << "opening into a file disagrees";
  // After a failure the folder must be empty, which rules out a partial content.bin as well as a
  // temporary file next to it.
  if (toFile) {
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << toFile->what();
  }
  return inMemory;
}

TEST(RootContentKey, TakesExactly32Bytes) {
  // Covers the empty key, both neighbours of 32, and 64, which is a plausible length but still
  // refused.
  for (const std::size_t size : {0, 31, 33, 64}) {
    try {
      RootContentKey key{Bytes(size, 1)};
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const CloudSyncCryptoError& error) {
      EXPECT_EQ(error, CloudSyncCryptoError::invalidKeyLength(size));
    }
  }
  EXPECT_EQ(RootContentKey(Bytes(32, 7)), RootContentKey(Bytes(32, 7)));
  EXPECT_STREQ(CloudSyncCryptoError::invalidKeyLength(31).what(), "Invalid root content key length: 31 bytes, expected 32");

  const auto first = RootContentKey::random();
  const auto second = RootContentKey::random();
  EXPECT_EQ(first.rawValue().size(), 32u);
  // Two random keys are equal only with a chance of 1 in 2^256, so this does not fail by accident.
  EXPECT_NE(first, second);
}

TEST(EncryptedBlobStore, SealsUnderFreshNoncesAndOpensOnlyWithTheSameKeyAndData) {
  const EncryptedBlobStore store;
  const Bytes aad = bytesOf("aad");
  const auto first = store.encrypt(bytesOf("content"), kKey, KeyEnvelopeID("env"), ByteView(aad));
  const auto second = store.encrypt(bytesOf("content"), kKey, KeyEnvelopeID("env"), ByteView(aad));
  // The box is a 12-byte nonce, the ciphertext as long as the content, and a 16-byte tag: 12 + 7 +
  // 16 = 35.
  EXPECT_EQ(first.combinedSealedBox.size(), 7u + 28u);
  EXPECT_EQ(first.algorithm, "AES.GCM.256");
  // Key, content and additional data are equal, so the difference comes from the nonce. GCM must
  // never use one nonce twice with the same key.
  EXPECT_NE(first.combinedSealedBox, second.combinedSealedBox);
  EXPECT_EQ(textOf(store.decrypt(first, kKey, ByteView(aad))), "content");
  EXPECT_EQ(textOf(store.decrypt(second, kKey, ByteView(aad))), "content");

  // The payload's algorithm and envelope are not consulted.
  EncryptedBlobPayload relabelled(first.combinedSealedBox, "something else", KeyEnvelopeID("another"));
  EXPECT_EQ(textOf(store.decrypt(relabelled, kKey, ByteView(aad))), "content");

  // Empty content still gets a nonce and a tag, so the box has 28 bytes and remains authenticated.
  const auto empty = store.encrypt({}, kKey, KeyEnvelopeID("env"), ByteView(aad));
  EXPECT_EQ(empty.combinedSealedBox.size(), 28u);
  EXPECT_TRUE(store.decrypt(empty, kKey, ByteView(aad)).empty());

  // Key and additional data are varied one at a time, since either alone must be enough to refuse
  // the box.
  EXPECT_THROW(store.decrypt(first, kOtherKey, ByteView(aad)), CloudSyncCryptoError);
  EXPECT_THROW(store.decrypt(first, kKey, ByteView(bytesOf("other"))), CloudSyncCryptoError);
}

TEST(EncryptedBlobPayload, JsonCarriesTheBoxAsBase64AndChecksNeitherAlgorithmNorLength) {
  const EncryptedBlobPayload payload(Bytes{1, 2, 3}, "AES.GCM.256", KeyEnvelopeID("env-1"));
  const std::string json = Json::encode(payload, JsonFormat{});
  EXPECT_NE(json.find("\"combinedSealedBox\":\"AQID\""), std::string::npos) << json;
  EXPECT_EQ(Json::decode<EncryptedBlobPayload>(json, JsonFormat{}), payload);

  // An unknown algorithm name and a box too short to be real are both decoded. The length only
  // matters when the box is opened.
  const auto odd = Json::decode<EncryptedBlobPayload>(
      R"({"combinedSealedBox":"AQID","algorithm":"ChaCha","keyEnvelopeID":"e"})", JsonFormat{});
  EXPECT_EQ(odd.algorithm, "ChaCha");
  try {
    // Three bytes cannot hold nonce and tag, and the result is the ordinary authentication error
    // rather than a read past the end.
    EncryptedBlobStore().decrypt(odd, kKey, {});
    ADD_FAILURE() << "a 3-byte box opened";
  } catch (const CloudSyncCryptoError& error) {
    EXPECT_EQ(error, CloudSyncCryptoError::authenticationFailed());
  }
  // The envelope ID is the exception: an empty one is refused while decoding.
  EXPECT_THROW(Json::decode<EncryptedBlobPayload>(R"({"combinedSealedBox":"AQID","algorithm":"a","keyEnvelopeID":""})",
                                                  JsonFormat{}),
               JsonError);
}

TEST(EncryptedBlobStore, SealsAFileInPiecesIntoTheSameBoxForm) {
  TemporaryFolder folder;
  // Two whole pieces and a remainder, so the piece loop runs more than once and ends with a
  // partial piece.
  std::string large(EncryptedBlobStore::sealPieceSize * 2 + 12345, '\0');
  // The pattern repeats every 251 bytes, so pieces that are swapped or shifted would generally not
  // match the original.
  for (size_t index = 0; index < large.size(); ++index) large[index] = static_cast<char>(index * 31 % 251);
  const EncryptedBlobStore store;
  const Bytes aad = bytesOf("aad");
  // The rounds share both paths, so from the second one on sealFile also has to replace an
  // existing destination.
  for (const std::string& content : {std::string(), std::string("small"), large}) {
    const auto source = folder.write("plain", content);
    const auto sealed = folder / "sealed";
    // The return value is the size of the whole box, including the 28 bytes around the ciphertext.
    EXPECT_EQ(store.sealFile(source, sealed, kKey, ByteView(aad)), content.size() + 28);
    const auto box = bytesOf(testing::readFile(sealed));
    ASSERT_EQ(box.size(), content.size() + 28);
    // Opened in one call by the plain cipher, which shows that the pieces leave no trace in the
    // format: one nonce, one ciphertext, one tag.
    EXPECT_EQ(AesGcm::open(ByteView(kKey.rawValue()), ByteView(box), ByteView(aad)), bytesOf(content));
    // Only the owner may read or write the sealed file.
    EXPECT_EQ(testing::permissionsOf(sealed), 0600u);
  }

  // A source that cannot be read leaves the destination as it was.
  folder.write("kept", "old");
  EXPECT_THROW(store.sealFile(folder / "missing", folder / "kept", kKey, ByteView(aad)), std::system_error);
  EXPECT_EQ(testing::readFile(folder / "kept"), "old");
}

// These bytes are a stored contract. Changing a text, its place or the separator would make the
// blobs sealed before unreadable.
TEST(CloudKitEncryptedBlobMaterializer, AdditionalDataIsFifteenTextsInAFixedOrder) {
  BlobFixture fixture;
  const Bytes aad =
      CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(fixture.blob, fixture.item, fixture.envelope);
  const std::string h = sha256Hex("hello");
  // The literals are split after some separators because a hex escape takes every hex digit that
  // follows: "\x1f1" would be read as one longer escape. Before "root" no split is needed, as r is
  // not a hex digit.
  const std::string expected = std::string("kestrova-blob-v1:") + "\x1f" + "key-envelope-root-1-v1\x1froot-1\x1f" +
                               "phone-1\x1f" + "1\x1f" + "blob-item-1\x1fitem-1\x1froot-1\x1f" + "3\x1f" + "3\x1f" + h +
                               "\x1f" + "0\x1f" + "0\x1f" + "5\x1f" + "7";
  EXPECT_EQ(textOf(aad), expected);
  // Fourteen separators stand between fifteen texts, so none is added at the end.
  EXPECT_EQ(std::count(aad.begin(), aad.end(), 0x1f), 14);

  // The sealed bytes take no part, and the upload form of the blob gives the same bytes.
  fixture.blob.encryptedAsset = Bytes{9, 9};
  EXPECT_EQ(CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(fixture.blob, fixture.item, fixture.envelope),
            aad);
  // Path and size have no counterpart in the blob record and are given odd values here; the equal
  // result shows that they are left out. An uploader can therefore compute the data before it has
  // sealed anything.
  const CloudKitUploadBlob upload{fixture.blob.blobID,        fixture.blob.itemID,    fixture.blob.contentHash,
                                  fixture.blob.chunkIndex,    fixture.blob.byteRange, "/nowhere",
                                  0,                          fixture.blob.keyEnvelopeID, fixture.blob.uploadState,
                                  fixture.blob.assetGeneration};
  EXPECT_EQ(CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(upload, fixture.item, fixture.envelope), aad);

  // Numbers are plain decimal however large.
  fixture.blob.assetGeneration = SyncGeneration(1234567890123);
  // The value is beyond 32 bits and must appear without grouping or an exponent. It follows the
  // range end 5 as the last text.
  EXPECT_TRUE(textOf(CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(fixture.blob, fixture.item,
                                                                                   fixture.envelope))
                  .ends_with("\x1f" "5\x1f" "1234567890123"));
}

TEST(CloudKitEncryptedBlobMaterializer, AnyChangedTextOfTheAdditionalDataFailsToOpen) {
  using Change = std::function<void(BlobFixture&)>;
  // One change for each text except the label, fourteen in all. A field added to the additional
  // data needs its own entry here.
  const std::pair<const char*, Change> changes[] = {
      {"envelope ID", [](BlobFixture& f) { f.envelope.keyEnvelopeID = KeyEnvelopeID("key-envelope-root-1-v2"); }},
      {"envelope root", [](BlobFixture& f) { f.envelope.rootID = RootID("root-2"); }},
      {"envelope device", [](BlobFixture& f) { f.envelope.deviceID = DeviceID("phone-2"); }},
      {"key version", [](BlobFixture& f) { f.envelope.keyVersion = 2; }},
      {"blob ID", [](BlobFixture& f) { f.blob.blobID = BlobID("blob-item-2"); }},
      {"blob item", [](BlobFixture& f) { f.blob.itemID = ItemID("item-2"); }},
      {"item root", [](BlobFixture& f) { f.item.rootID = RootID("root-2"); }},
      {"item generation", [](BlobFixture& f) { f.item.generation = SyncGeneration(4); }},
      {"content version", [](BlobFixture& f) { f.item.contentVersion = SyncGeneration(4); }},
      {"content hash", [](BlobFixture& f) { f.blob.contentHash = "AB" + f.blob.contentHash; }},
      {"chunk index", [](BlobFixture& f) { f.blob.chunkIndex = 1; }},
      {"range start", [](BlobFixture& f) { f.blob.byteRange.lowerBound = 1; }},
      {"range end", [](BlobFixture& f) { f.blob.byteRange.upperBound = 6; }},
      {"asset generation", [](BlobFixture& f) { f.blob.assetGeneration = SyncGeneration(8); }},
  };
  BlobFixture original;
  original.seal();
  // The box is taken from the original once and stays fixed; only the additional data varies in
  // the loop.
  const EncryptedBlobPayload sealed(original.blob.encryptedAsset, "AES.GCM.256", original.blob.keyEnvelopeID);
  const Bytes originalAAD =
      CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(original.blob, original.item, original.envelope);
  // The control: with unchanged data the box opens, so the failures below come from the changes.
  EXPECT_EQ(textOf(EncryptedBlobStore().decrypt(sealed, kKey, ByteView(originalAAD))), "hello");
  for (const auto& [name, change] : changes) {
    BlobFixture changed = original;
    change(changed);
    const Bytes aad =
        CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(changed.blob, changed.item, changed.envelope);
    // Checked apart from the opening, so a field that has dropped out of the additional data is
    // named directly.
    EXPECT_NE(aad, originalAAD) << name;
    EXPECT_THROW(EncryptedBlobStore().decrypt(sealed, kKey, ByteView(aad)), CloudSyncCryptoError) << name;
  }
  // The label, the one text no record carries.
  Bytes relabelled = originalAAD;
  // Flips the case of the first letter, "k" to "K", the smallest change of the label.
  relabelled[0] ^= 0x20;
  EXPECT_THROW(EncryptedBlobStore().decrypt(sealed, kKey, ByteView(relabelled)), CloudSyncCryptoError);
}

TEST(CloudKitEncryptedBlobMaterializer, OpensABlobAndRefusesAnAlteredBox) {
  BlobFixture fixture;
  fixture.seal();
  EXPECT_EQ(textOf(materializerWith().materialize({fixture.blob, fixture.item, fixture.envelope})), "hello");

  using Change = std::function<void(BlobFixture&)>;
  // For five bytes of content the box has 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17
  // to 32. Index 14 is thus in the ciphertext, 0 in the nonce and the last byte in the tag.
  const std::pair<const char*, Change> tampers[] = {
      {"flipped ciphertext byte", [](BlobFixture& f) { f.blob.encryptedAsset[14] ^= 1; }},
      {"flipped nonce byte", [](BlobFixture& f) { f.blob.encryptedAsset[0] ^= 1; }},
      {"flipped tag byte", [](BlobFixture& f) { f.blob.encryptedAsset.back() ^= 1; }},
      {"truncated", [](BlobFixture& f) { f.blob.encryptedAsset.pop_back(); }},
      {"under 28 bytes", [](BlobFixture& f) { f.blob.encryptedAsset.resize(27); }},
      {"item generation", [](BlobFixture& f) { f.item.generation = SyncGeneration(9); }},
      {"another key", [](BlobFixture& f) {
         // The additional data is the correct one, so the key is the only thing that differs from
         // a sound box.
         const Bytes aad = CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(f.blob, f.item, f.envelope);
         f.blob.encryptedAsset =
             EncryptedBlobStore().encrypt(bytesOf("hello"), kOtherKey, f.blob.keyEnvelopeID, ByteView(aad)).combinedSealedBox;
       }},
  };
  for (const auto& [name, tamper] : tampers) {
    BlobFixture changed = fixture;
    tamper(changed);
    // Each alteration gives the same error, so the caller learns the item and envelope but not
    // which part was wrong.
    EXPECT_EQ(materializeError({changed.blob, changed.item, changed.envelope}),
              Error::authenticationFailed(ItemID("item-1"), KeyEnvelopeID("key-envelope-root-1-v1")))
        << name;
  }
  EXPECT_STREQ(Error::authenticationFailed(ItemID("i"), KeyEnvelopeID("e")).what(),
               "CloudKit encrypted content authentication failed for item i with key envelope e");
}

// The order is envelope present, envelope ID, revocation, root, range, then the key, and after
// decryption size and hash. Cases with two faults show which check wins.
TEST(CloudKitEncryptedBlobMaterializer, ChecksComeInTheirOrder) {
  BlobFixture sound;
  // Sealed once before the changes. Faults in the records are found before decryption, so they
  // give their own error and not an authentication failure.
  sound.seal();
  const Date revokedAt = dates::fromWholeSeconds(1767323045);  // 2026-01-02 03:04:05 UTC
  struct Case {
    const char* name;
    std::function<void(BlobFixture&)> change;
    bool withEnvelope;
    Error expected;
    // Whether the key provider must have been called. A record refused by the earlier checks must
    // not cause a key to be fetched.
    bool keyAsked;
  };
  const Case cases[] = {
      {"no envelope, before anything else",
       [](BlobFixture& f) { f.blob.chunkIndex = 3; }, false,
       Error::missingKeyEnvelope(KeyEnvelopeID("key-envelope-root-1-v1")), false},
      {"another envelope",
       [](BlobFixture& f) { f.envelope.keyEnvelopeID = KeyEnvelopeID("key-envelope-root-1-v2"); }, true,
       Error::keyEnvelopeMismatch(KeyEnvelopeID("key-envelope-root-1-v1"), KeyEnvelopeID("key-envelope-root-1-v2")),
       false},
      {"revoked before the root test",
       [&](BlobFixture& f) {
         // Both faults are present, and the revocation has to be the one reported.
         f.envelope.revokedAt = revokedAt;
         f.envelope.rootID = RootID("root-9");
       },
       true, Error::revokedKeyEnvelope(KeyEnvelopeID("key-envelope-root-1-v1"), revokedAt), false},
      {"envelope of another root",
       [](BlobFixture& f) { f.envelope.rootID = RootID("root-9"); }, true,
       Error::keyEnvelopeRootMismatch(KeyEnvelopeID("key-envelope-root-1-v1"), RootID("root-1"), RootID("root-9")),
       false},
      {"chunk 1", [](BlobFixture& f) { f.blob.chunkIndex = 1; }, true,
       Error::unsupportedChunkedBlob(ItemID("item-1"), HalfOpenRange{0, 5}, 5), false},
      {"part of the file",
       [](BlobFixture& f) {
         // The range stops one byte short of the size, 99 against 100, so the blob would hold only
         // a part of the file.
         f.item.size = 100;
         f.blob.byteRange = HalfOpenRange{0, 99};
       },
       true, Error::unsupportedChunkedBlob(ItemID("item-1"), HalfOpenRange{0, 99}, 100), false},
      {"fewer bytes than the range",
       [](BlobFixture& f) { f.seal("hell"); }, true,
       Error::decryptedSizeMismatch(ItemID("item-1"), 5, 4), true},
      {"other bytes than the hash",
       [](BlobFixture& f) { f.seal("jello"); }, true,
       Error::contentHashMismatch(ItemID("item-1"), sha256Hex("hello"), sha256Hex("jello")), true},
  };
  for (const auto& c : cases) {
    BlobFixture fixture = sound;
    // The size and hash cases seal again inside the change, because authentication has to succeed
    // before those checks are reached. "hell" has 4 bytes instead of 5; "jello" has the right
    // length and fails only on its hash.
    c.change(fixture);
    int keyRequests = 0;
    const auto envelope = c.withEnvelope ? std::optional(fixture.envelope) : std::nullopt;
    EXPECT_EQ(materializeError({fixture.blob, fixture.item, envelope}, &keyRequests), c.expected) << c.name;
    // Compared as yes or no, so the test does not fix how many times the key is requested.
    EXPECT_EQ(keyRequests > 0, c.keyAsked) << c.name;
  }
  EXPECT_STREQ(Error::revokedKeyEnvelope(KeyEnvelopeID("e"), revokedAt).what(),
               "CloudKit key envelope e was revoked at 2026-01-02 03:04:05 +0000");
  EXPECT_STREQ(Error::unsupportedChunkedBlob(ItemID("i"), HalfOpenRange{0, 99}, 100).what(),
               "CloudKit item i has unsupported blob range 0..<99, expected 0..<100");

  // The key provider's own refusal passes through unchanged.
  const CloudKitEncryptedBlobMaterializer refusing(EncryptedBlobStore(), [](const KeyEnvelopeRecord& envelope) -> RootContentKey {
    // The sound fixture passes all the record checks, so the provider is reached and its error is
    // the one that must come out.
    throw Error::missingRootContentKey(envelope.keyEnvelopeID);
  });
  try {
    refusing.materialize({sound.blob, sound.item, sound.envelope});
    ADD_FAILURE() << "opened without a key";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Missing trusted root content key for CloudKit key envelope key-envelope-root-1-v1");
  }
}

TEST(CloudKitEncryptedBlobMaterializer, HashesCompareInLowerCaseAndFallBackToTheBlob) {
  BlobFixture upper;
  upper.item.contentHash = sha256Hex("hello");
  // The cast to unsigned char is needed because toupper is undefined for negative values. Only the
  // item's hash is changed, so the comparison has to ignore case.
  std::transform(upper.item.contentHash->begin(), upper.item.contentHash->end(), upper.item.contentHash->begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  upper.seal();
  EXPECT_EQ(textOf(materializerWith().materialize({upper.blob, upper.item, upper.envelope})), "hello");

  BlobFixture fromBlob;
  // Without a hash on the item, the blob's own hash is what the content is checked against.
  fromBlob.item.contentHash = std::nullopt;
  fromBlob.seal();
  EXPECT_EQ(textOf(materializerWith().materialize({fromBlob.blob, fromBlob.item, fromBlob.envelope})), "hello");
  fromBlob.blob.contentHash = sha256Hex("other");
  // The blob's hash is part of the additional data, so the blob is sealed again. Otherwise
  // authentication would fail first and the hash check would never run.
  fromBlob.seal();
  EXPECT_EQ(materializeError({fromBlob.blob, fromBlob.item, fromBlob.envelope}),
            Error::contentHashMismatch(ItemID("item-1"), sha256Hex("other"), sha256Hex("hello")));

  // An empty file needs size, range and both hashes changed together. The range 0 to 0 then still
  // counts as the whole file.
  BlobFixture empty;
  empty.content.clear();
  empty.item.size = 0;
  empty.item.contentHash = sha256Hex("");
  empty.blob.contentHash = sha256Hex("");
  empty.blob.byteRange = HalfOpenRange{0, 0};
  empty.seal();
  EXPECT_EQ(empty.blob.encryptedAsset.size(), 28u);
  EXPECT_TRUE(materializerWith().materialize({empty.blob, empty.item, empty.envelope}).empty());
}

// Content larger than one piece opens into the file whole; a tampered last byte leaves nothing.
TEST(CloudKitEncryptedBlobMaterializer, OpensIntoAFileAPieceAtATime) {
  BlobFixture large;
  large.content.assign(2 * EncryptedBlobStore::sealPieceSize + 5, '\0');
  for (std::size_t index = 0; index < large.content.size(); ++index)
    large.content[index] = static_cast<char>('a' + index % 26);
  // Size, hashes and range must describe the new content before seal(); the range check compares
  // against the item's size.
  large.item.size = static_cast<std::int64_t>(large.content.size());
  large.item.contentHash = sha256Hex(large.content);
  large.blob.contentHash = *large.item.contentHash;
  large.blob.byteRange = HalfOpenRange{0, large.item.size};
  large.seal();

  TemporaryFolder folder;
  materializerWith().materializeToFile({large.blob, large.item, large.envelope}, folder / "content.bin");
  // Compared as a bool to keep two large texts out of a failure message.
  EXPECT_TRUE(WholeFile::read(folder / "content.bin") == large.content);
  EXPECT_EQ(std::filesystem::status(folder / "content.bin").permissions(), std::filesystem::perms::owner_read |
                                                                                 std::filesystem::perms::owner_write);

  // The tag stands at the end and covers all the content, so the fault is known only after every
  // piece has been processed. Whatever was written by then must be gone, which materializeError
  // checks.
  large.blob.encryptedAsset.back() ^= 1;
  EXPECT_EQ(materializeError({large.blob, large.item, large.envelope}),
            Error::authenticationFailed(ItemID("item-1"), KeyEnvelopeID("key-envelope-root-1-v1")));
}

}  // namespace encrypted_blob_test
}  // namespace kestrova
