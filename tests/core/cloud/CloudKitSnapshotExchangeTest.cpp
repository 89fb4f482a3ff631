/*
 * Checks how cloud records become a folder of files, from the download step alone up to a round
 * trip through SQLite. SnapshotRecords builds records with really sealed blobs, whose payloads go
 * straight into download or into a database that is read back. The download tests pair a database
 * that throws with a closure that only records its calls, so they see ordering and the choice of
 * error without decrypting. The later tests run the real materializer over SQLiteDatabase and
 * inspect the target folder after success and after failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitProviderSnapshotDownloader.h"
#include "core/cloud/CloudKitSnapshotExchange.h"
#include "core/cloud/CloudKitSnapshotExchangeError.h"
#include "core/cloud/CloudRecordSamples.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace cloud_kit_snapshot_exchange_test {

using testing::TemporaryFolder;
using testing::sampleDate;
using Error = CloudKitSnapshotExchangeError;
using Type = CloudKitSchema::RecordType;

// The same key seals in addFile and is handed out by realMaterializer, so a blob opens whenever
// its records are unchanged. RootContentKey accepts exactly 32 bytes.
const RootContentKey kKey(Bytes(32, 0x5A));

std::string sha256Hex(std::string_view text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a list.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string readText(const std::filesystem::path& file) { return WholeFile::read(file); }

// One root "Docs" with its folder and files whose blobs are sealed for the root's envelope, as a
// phone finds them in the record store.
struct SnapshotRecords {
  // The folder F1 takes items[0], so the n-th added file is items[n] while its blob is blobs[n -
  // 1]. The tests below index by that rule.
  std::vector<RootRecord> roots{RootRecord(RootID("R1"), "Docs", DeviceID("mac-1"), sampleDate(1), "owner")};
  std::vector<ItemRecord> items{folder("F1", std::nullopt, "Docs")};
  std::vector<BlobRecord> blobs;
  // addFile seals against envelopes[0]. A test that puts another envelope in front must do so
  // after its files are added.
  std::vector<KeyEnvelopeRecord> envelopes{
      KeyEnvelopeRecord(KeyEnvelopeID("K1"), RootID("R1"), DeviceID("phone-1"), Bytes{1, 2}, 1, std::nullopt)};
  // Plaintext by item ID, kept to compare with the hydrated files.
  std::map<std::string, std::string> contents;

  // A folder has no content hash and size 0, and its state is synced, so the download asks for no
  // blob. A parent of nullopt puts it at the top level of R1.
  static ItemRecord folder(const std::string& id, std::optional<std::string> parent, const std::string& name) {
    return ItemRecord(ItemID(id), RootID("R1"), parent ? std::optional(ItemID(*parent)) : std::nullopt, name,
                      ItemKind::folder, SyncGeneration(1), SyncGeneration(1), std::nullopt, 0, sampleDate(2),
                      std::nullopt, SyncGeneration(1), DeviceID("mac-1"), SyncState::synced);
  }

  // A file under F1 with its sealed blob.
  void addFile(const std::string& id, const std::string& name, const std::string& content) {
    // Hash and size come from the real content and the state is materialized, which makes the
    // matching blob mandatory in a download.
    ItemRecord item(ItemID(id), RootID("R1"), ItemID("F1"), name, ItemKind::file, SyncGeneration(2),
                    SyncGeneration(2), sha256Hex(content), static_cast<std::int64_t>(content.size()), sampleDate(3),
                    std::nullopt, SyncGeneration(2), DeviceID("mac-1"), SyncState::materialized);
    // The range covers the whole file as chunk 0, the one form the materializer opens. The single
    // asset byte is a placeholder until the sealing below.
    BlobRecord blob(BlobID("blob-" + id), item.itemID, sha256Hex(content), 0,
                    HalfOpenRange{0, static_cast<std::int64_t>(content.size())}, Bytes{0}, KeyEnvelopeID("K1"),
                    SyncState::synced, SyncGeneration(1));
    // The additional data binds the fields of blob, item and envelope, so they must be final here;
    // changing one of them afterwards makes the blob fail to open. The asset bytes take no part,
    // which is why the placeholder does no harm.
    const Bytes aad = CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(blob, item, envelopes[0]);
    blob.encryptedAsset =
        EncryptedBlobStore().encrypt(bytesOf(content), kKey, blob.keyEnvelopeID, ByteView(aad)).combinedSealedBox;
    items.push_back(item);
    blobs.push_back(blob);
    contents[id] = content;
  }

  // Payloads keep the order of the vectors, so a test decides the order in which a download meets
  // the records of one type.
  std::vector<CloudRecordPayload> payloads() const {
    const CloudKitRecordMapper mapper;
    std::vector<CloudRecordPayload> out;
    for (const auto& record : roots) out.push_back(mapper.payload(record));
    for (const auto& record : items) out.push_back(mapper.payload(record));
    for (const auto& record : blobs) out.push_back(mapper.payload(record));
    for (const auto& record : envelopes) out.push_back(mapper.payload(record));
    return out;
  }
};

// Builds the content closure that really decrypts, with a key provider that answers kKey for
// whichever envelope it is asked about.
CloudKitSnapshotExchange::MaterializeContent realMaterializer() {
  const CloudKitEncryptedBlobMaterializer materializer(EncryptedBlobStore(),
                                                       [](const KeyEnvelopeRecord&) { return kKey; });
  // The materializer is captured by value because the closure outlives this function.
  return [materializer](const CloudKitBlobMaterializationContext& context, const std::filesystem::path& file) {
    materializer.materializeToFile(context, file);
  };
}

// Writes the item ID as the content and records what each call was given.
struct RecordingContent {
  std::vector<CloudKitBlobMaterializationContext> contexts;
  // The closure holds a pointer to this object, so the object must stay in place for as long as an
  // exchange may call it.
  CloudKitSnapshotExchange::MaterializeContent closure() {
    return [this](const CloudKitBlobMaterializationContext& context, const std::filesystem::path& file) {
      // Contexts are appended in call order, which lets a test see the order of materialization as
      // well as the arguments.
      contexts.push_back(context);
      AtomicFile::write(file, "content of " + context.item.itemID.rawValue(), 0600);
    };
  }
};

// A database for download alone: never called.
class NoDatabase : public CloudKitSnapshotDatabase {
 public:
  std::vector<CloudRecordPayload> save(const std::vector<CloudRecordPayload>&, std::stop_token) override {
    throw std::logic_error("no save expected");
  }
  std::vector<CloudRecordPayload> fetch(const std::vector<std::string>&, std::stop_token) override {
    throw std::logic_error("no fetch expected");
  }
};

// Runs one download into a throwaway staging folder and returns its snapshot error, or nullopt
// when it succeeds. An exception of another type is not caught and fails the calling test.
std::optional<Error> downloadError(const std::vector<CloudRecordPayload>& payloads,
                                   CloudKitSnapshotExchange::MaterializeContent content) {
  NoDatabase database;
  TemporaryFolder staging;
  try {
    CloudKitSnapshotExchange(database, std::move(content)).download(payloads, staging.path());
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

TEST(CloudKitSnapshotExchange, DownloadRefusesRecordsThatDoNotFormASnapshot) {
  // I2 is added before I1, so record order and item ID order differ: items are F1, I2, I1 and
  // blobs are blob-I2, blob-I1. A case can then tell which of the two orders decides the reported
  // error.
  SnapshotRecords sound;
  sound.addFile("I2", "b.txt", "bee");
  sound.addFile("I1", "a.txt", "ay");
  const CloudKitRecordMapper mapper;
  // Each change works on a fresh copy, so the cases do not affect one another.
  const auto withExtra = [&](std::function<void(SnapshotRecords&)> change) {
    SnapshotRecords records = sound;
    change(records);
    return records.payloads();
  };
  struct Case {
    const char* name;
    std::vector<CloudRecordPayload> payloads;
    // nullopt means that the download must succeed.
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"sound records", sound.payloads(), std::nullopt},
      {"blobs of two absent items: the smaller item ID first",
       withExtra([](SnapshotRecords& r) {
         // Blob-I2 comes first among the records but points at Z9, while blob-I1 points at A0. The
         // expected error names A0, so blobs are checked by item ID and not in record order.
         r.blobs[0].itemID = ItemID("Z9");
         r.blobs[1].itemID = ItemID("A0");
       }),
       Error::blobMissingItem(BlobID("blob-I1"), ItemID("A0"))},
      {"item without a content hash, found before a later item's absence",
       withExtra([](SnapshotRecords& r) {
         // Two faults at once: I1 lacks its hash and the other blob points at the absent I9. I1
         // sorts before I9, so the missing hash is reported.
         r.items[2].contentHash = std::nullopt;  // I1
         r.blobs[0].itemID = ItemID("I9");       // blob-I2
       }),
       Error::blobMissingContentHash(BlobID("blob-I1"), ItemID("I1"))},
      {"item with another content hash",
       withExtra([](SnapshotRecords& r) { r.blobs[0].contentHash = sha256Hex("other"); }),
       Error::blobMissingContentHash(BlobID("blob-I2"), ItemID("I2"))},
      {"materialized file without a blob",
       withExtra([](SnapshotRecords& r) { r.blobs.erase(r.blobs.begin()); }),
       Error::missingBlobForMaterializedFile(ItemID("I2"))},
      {"synced file and materialized folder need no blob",
       withExtra([](SnapshotRecords& r) {
         // Drops blob-I2. That is an error while I2 is materialized, but not once its state is
         // only synced.
         r.blobs.erase(r.blobs.begin());
         r.items[1].syncState = SyncState::synced;
         // A folder holds no content, so even the materialized state asks for no blob.
         r.items[0].syncState = SyncState::materialized;
       }),
       std::nullopt},
      {"one item ID twice", withExtra([](SnapshotRecords& r) { r.items.push_back(r.items[1]); }),
       Error::duplicateItemID(ItemID("I2"))},
      {"one envelope ID twice", withExtra([](SnapshotRecords& r) { r.envelopes.push_back(r.envelopes[0]); }),
       Error::duplicateKeyEnvelopeID(KeyEnvelopeID("K1"))},
  };
  for (const auto& c : cases) {
    // The recorder writes its own text and never decrypts, so cases may alter sealed fields
    // without causing an authentication error.
    RecordingContent content;
    EXPECT_EQ(downloadError(c.payloads, content.closure()), c.expected) << c.name;
  }

  // Record types a snapshot does not use change nothing.
  std::vector<CloudRecordPayload> noisy = sound.payloads();
  // Unused types are placed before and after the sound records, so skipping them may not depend on
  // where they stand.
  noisy.insert(noisy.begin(), mapper.payload(testing::sampleDevice()));
  noisy.push_back(mapper.payload(testing::sampleOperation()));
  noisy.push_back(mapper.payload(testing::sampleTombstone()));
  noisy.push_back(mapper.payload(testing::sampleConflict()));
  NoDatabase database;
  TemporaryFolder plain, noisyStaging;
  RecordingContent first, second;
  const auto expected = CloudKitSnapshotExchange(database, first.closure()).download(sound.payloads(), plain.path());
  auto downloaded = CloudKitSnapshotExchange(database, second.closure()).download(noisy, noisyStaging.path());
  // The two runs stage into different folders, so the paths are moved onto the plain folder before
  // the results are compared whole. The file names must already agree.
  for (auto& staged : downloaded.stagedContents) staged.file = plain / staged.file.filename();
  EXPECT_EQ(downloaded, expected);
}

TEST(CloudKitSnapshotExchange, DownloadOrdersEverythingAndStagesEachBlobUnderItsPosition) {
  SnapshotRecords records;
  // With "Docs" from the fixture, the names tell three sort orders apart: a plain byte order would
  // put "docs 10" last for its small letter, but a text order ignoring case would put it before
  // "Docs 9". The files below separate the two rules fully, with "File 1", "file 2", "File 10".
  records.roots.push_back(RootRecord(RootID("R0"), "docs 10", DeviceID("mac-1"), sampleDate(1), "owner"));
  records.roots.push_back(RootRecord(RootID("R2"), "Docs 9", DeviceID("mac-1"), sampleDate(1), "owner"));
  records.addFile("I3", "File 10", "ten");
  records.addFile("I1", "file 2", "two");
  records.addFile("I2", "File 1", "one");
  // The parent A0 is not among the records; the folder must be kept all the same and sorted by
  // that parent ID.
  records.items.push_back(SnapshotRecords::folder("G1", "A0", "under another parent"));
  records.items.push_back(SnapshotRecords::folder("F0", std::nullopt, "Archive"));
  // Inserted after the files are added, so they were sealed against K1. From here on K1 is
  // envelopes[1].
  records.envelopes.insert(records.envelopes.begin(),
                           KeyEnvelopeRecord(KeyEnvelopeID("K2"), RootID("R2"), DeviceID("p"), Bytes{3}, 1, std::nullopt));
  // The blob of I1 names an envelope that is not among the records.
  records.blobs[1].keyEnvelopeID = KeyEnvelopeID("K-absent");

  NoDatabase database;
  TemporaryFolder staging;
  RecordingContent content;
  const auto downloaded = CloudKitSnapshotExchange(database, content.closure()).download(records.payloads(), staging.path());

  std::vector<std::string> rootNames, itemNames, envelopeIDs, stagedIDs;
  for (const auto& root : downloaded.roots) rootNames.push_back(root.displayName);
  for (const auto& item : downloaded.items) itemNames.push_back(item.name);
  for (const auto& envelope : downloaded.keyEnvelopes) envelopeIDs.push_back(envelope.keyEnvelopeID.rawValue());
  for (const auto& staged : downloaded.stagedContents) stagedIDs.push_back(staged.itemID.rawValue());
  EXPECT_EQ(rootNames, (std::vector<std::string>{"Docs", "Docs 9", "docs 10"}));
  // Items sort by parent first, then by name. The top level comes first with Archive and Docs,
  // then the child of A0, then the files under F1 with numbers compared by value, so 2 comes
  // before 10.
  EXPECT_EQ(itemNames, (std::vector<std::string>{"Archive", "Docs", "under another parent", "File 1", "file 2",
                                                 "File 10"}));
  EXPECT_EQ(envelopeIDs, (std::vector<std::string>{"K1", "K2"}));
  // Staging follows the item ID, although the blobs were added as I3, I1, I2 and the names sort
  // differently again.
  EXPECT_EQ(stagedIDs, (std::vector<std::string>{"I1", "I2", "I3"}));
  // Staged files are named by position, so no item ID ever becomes part of a staging path.
  EXPECT_EQ(namesIn(staging.path()), (std::vector<std::string>{"0.bin", "1.bin", "2.bin"}));
  EXPECT_EQ(readText(downloaded.stagedContents[2].file), "content of I3");

  // Fatal on purpose of the indexing below, which would run past the end if a call were absent.
  ASSERT_EQ(content.contexts.size(), 3u);
  // An absent envelope is no error for the download itself; the closure receives an empty optional
  // and decides.
  EXPECT_FALSE(content.contexts[0].keyEnvelope);  // I1's envelope is absent
  EXPECT_EQ(content.contexts[1].keyEnvelope, records.envelopes[1]);
  // Position 1 belongs to I2, which was added third and therefore sits at items[3], after F1, I3
  // and I1.
  EXPECT_EQ(content.contexts[1].item, records.items[3]);
}

struct SQLiteDatabase {
  // Members are initialized in this order and destroyed in reverse: the store needs the folder,
  // and the database needs both.
  TemporaryFolder folder;
  SQLiteRecordStore store{folder / "records.sqlite"};
  CloudKitProductionDatabase database{store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, folder / "assets")};
};

TEST(CloudKitSnapshotExchange, BothRoadsHydrateTheFilesAsTheyWereServed) {
  SnapshotRecords records;
  records.addFile("I1", "a.txt", "alpha");
  records.addFile("I2", "empty.txt", "");
  // Three full sealing pieces and 17 bytes more, so the content crosses piece borders and ends in
  // a partial piece. The file before it covers the empty case.
  records.addFile("I3", "big.bin", std::string(3 * EncryptedBlobStore::sealPieceSize + 17, 'x'));

  SQLiteDatabase sqlite;
  TemporaryFolder target;
  // The parent "phone" does not exist yet, so hydration has to create it.
  const auto directory = target / "phone" / "ProviderSnapshot";

  // Upload, read back by name and hydrate.
  CloudKitSnapshotUpload upload{records.roots, records.items, {}, records.envelopes};
  for (const auto& blob : records.blobs) {
    // An upload blob names a file with the sealed bytes instead of carrying them. These files lie
    // under "sealed", outside the "phone" folder that is listed later.
    const auto sealed = target.write("sealed/" + blob.blobID.rawValue(), textOf(blob.encryptedAsset));
    // The identifying fields are copied unchanged, since they are part of the additional data; a
    // different value here would make the blob unreadable after the fetch.
    upload.blobs.push_back(CloudKitUploadBlob{blob.blobID, blob.itemID, blob.contentHash, blob.chunkIndex,
                                              blob.byteRange, sealed, blob.encryptedAsset.size(), blob.keyEnvelopeID,
                                              blob.uploadState, blob.assetGeneration});
  }
  const CloudKitSnapshotExchange exchange(sqlite.database, realMaterializer());
  const auto uploaded = exchange.uploadFetchAndHydrate(upload, directory, sampleDate(9));
  // Both lists are expected in the order of the record names, which groups them by type: Blob,
  // Item, KeyEnvelope, Root.
  const std::vector<std::string> names{"Blob:blob-I1:0", "Blob:blob-I2:0", "Blob:blob-I3:0", "Item:F1", "Item:I1",
                                       "Item:I2", "Item:I3", "KeyEnvelope:K1", "Root:R1"};
  EXPECT_EQ(uploaded.savedRecordNames, names);
  EXPECT_EQ(uploaded.fetchedRecordNames, names);
  for (const auto& [id, content] : records.contents) {
    const auto* item = uploaded.hydratedSnapshot.item(ItemID(id));
    // Stops before the pointer is used when the item is not in the snapshot.
    ASSERT_NE(item, nullptr) << id;
    EXPECT_EQ(item->syncState, SyncState::materialized) << id;
    // Compared as a bool, so a mismatch does not print the whole of big.bin.
    EXPECT_TRUE(readText(directory / *item->cachedContentPath) == content) << id;
  }
  EXPECT_EQ(namesIn(target / "phone"), std::vector<std::string>{"ProviderSnapshot"});  // no staging left

  // The phone's entry point reads every record of its types and gives the same snapshot.
  const auto again = target / "again";
  const CloudKitProviderSnapshotDownloader downloader(sqlite.database, {Type::root, Type::item, Type::blob, Type::keyEnvelope},
                                                      realMaterializer());
  // The date equals the one given to the upload, so it cannot make the two snapshots differ in the
  // comparison below.
  const auto synced = downloader.syncDown(again, sampleDate(9));
  // Syncing down only reads, so it reports no saved names.
  EXPECT_TRUE(synced.savedRecordNames.empty());
  EXPECT_EQ(synced.fetchedRecordNames, names);
  EXPECT_EQ(synced.hydratedSnapshot, uploaded.hydratedSnapshot);
  EXPECT_EQ(namesIn(again / "contents"), (std::vector<std::string>{"I1.bin", "I2.bin", "I3.bin"}));
}

TEST(CloudKitSnapshotExchange, AFailedDownloadLeavesTheTargetAsItWasAndNoStagingBehind) {
  SnapshotRecords records;
  records.addFile("I1", "a.txt", "alpha");
  records.addFile("I2", "b.txt", "beta");
  SQLiteDatabase sqlite;
  TemporaryFolder target;
  const auto directory = target / "ProviderSnapshot";
  const CloudKitProviderSnapshotDownloader downloader(sqlite.database, {Type::root, Type::item, Type::blob, Type::keyEnvelope},
                                                      realMaterializer());
  // The first sync must succeed, as it creates the state that the failed one has to preserve.
  sqlite.database.save(records.payloads());
  downloader.syncDown(directory, sampleDate(1));
  const std::string document = readText(directory / "provider-snapshot.json");

  // The second blob's last byte is altered: the first was already staged when the second fails.
  records.blobs[1].encryptedAsset.back() ^= 1;
  // The record name is built from the unchanged blob ID and chunk, so this save replaces the
  // stored blob-I2.
  sqlite.database.save({CloudKitRecordMapper().payload(records.blobs[1])});
  try {
    downloader.syncDown(directory, sampleDate(2));
    // Reached only when nothing was thrown; the test is then marked as failed but goes on to the
    // folder checks.
    ADD_FAILURE() << "a tampered blob was accepted";
  } catch (const CloudKitBlobContentMaterializerError& error) {
    EXPECT_EQ(error, CloudKitBlobContentMaterializerError::authenticationFailed(ItemID("I2"), KeyEnvelopeID("K1")));
  }
  // The listing covers the target's siblings too, where a leftover staging folder would show.
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{"ProviderSnapshot"});
  EXPECT_EQ(namesIn(directory / "contents"), (std::vector<std::string>{"I1.bin", "I2.bin"}));
  EXPECT_EQ(readText(directory / "contents" / "I2.bin"), "beta");
  // The failed sync was given another date, so a rewritten document could differ even with equal
  // items; the text must be the old one.
  EXPECT_EQ(readText(directory / "provider-snapshot.json"), document);
}

TEST(CloudKitSnapshotExchange, AnItemIDThatIsAPathWritesNothingOutsideTheTarget) {
  SnapshotRecords records;
  // Joined under ProviderSnapshot/contents, this ID climbs two levels: contents/../../x.bin is
  // deep/x.bin, next to the snapshot folder.
  records.addFile("../../x", "x", "escape");
  records.addFile("I1", "a.txt", "alpha");
  SQLiteDatabase sqlite;
  sqlite.database.save(records.payloads());
  TemporaryFolder target;
  // The extra level "deep" keeps such a path inside the temporary folder, where the listings below
  // can see it.
  const auto directory = target / "deep" / "ProviderSnapshot";
  const CloudKitProviderSnapshotDownloader downloader(sqlite.database, {Type::root, Type::item, Type::blob, Type::keyEnvelope},
                                                      realMaterializer());
  // The sync must not throw: one item with such an ID does not prevent the other, I1, from being
  // hydrated.
  const auto result = downloader.syncDown(directory, sampleDate(1));

  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{"deep"});
  EXPECT_EQ(namesIn(target / "deep"), std::vector<std::string>{"ProviderSnapshot"});
  EXPECT_EQ(namesIn(directory / "contents"), std::vector<std::string>{"I1.bin"});
  const auto* escaped = result.hydratedSnapshot.item(ItemID("../../x"));
  ASSERT_NE(escaped, nullptr);
  // The item stays in the snapshot but counts as not downloaded, with no cached path that a reader
  // could follow.
  EXPECT_EQ(escaped->syncState, SyncState::pendingDownload);
  EXPECT_FALSE(escaped->cachedContentPath);
}

}  // namespace cloud_kit_snapshot_exchange_test
}  // namespace kestrova
