/*
 * Drives a production database object over a store that is reached through a fault-injecting
 * wrapper. The fixture builds a new store for each case and puts the wrapper around it, so a case
 * can script failures and also count the zone, query, fetch and modify calls that get through.
 * Cases check both what the database returns and those running totals, which is how they prove
 * that a call was skipped or made only once. Several database objects may share one store within a
 * case; they see the same records and counters but each checks its zone for itself. Calls made
 * directly on the store bypass the wrapper.
 */
#pragma once

// The behaviour every record store shows under the production database, as one table of cases run
// against each store. A test program includes this header and instantiates the suite with its
// stores:
//   INSTANTIATE_TEST_SUITE_P(SQLite, RecordStoreBehaviour, ::testing::Values(RecordStoreMaker{...}));

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitSnapshotExchange.h"
#include "core/cloud/CloudRecordSamples.h"
#include "platform/cloud/FaultInjectingRecordDatabase.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// The test parameter. The fixture's constructor calls `make` once for each case, so the cases stay
// independent only as long as it hands out a new store every time.
struct RecordStoreMaker {
  std::string name;
  // A fresh, empty store whose type queries return `pageSize` records a page.
  std::function<std::unique_ptr<CloudRecordDatabase>(std::size_t pageSize)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages, where it
// would otherwise dump the bytes of the struct.
inline void PrintTo(const RecordStoreMaker& maker, std::ostream* out) { *out << maker.name; }

class RecordStoreBehaviour : public ::testing::TestWithParam<RecordStoreMaker> {
 protected:
  // With two records a page, three records of one type already need a second page, so a handful of
  // samples is enough to exercise paging.
  static constexpr std::size_t kPageSize = 2;

  // Members are initialized in declaration order, not in the order written here. `store_` has to
  // stay declared above `faults_`, or `*store_` would be read before the pointer is set.
  RecordStoreBehaviour() : store_(GetParam().make(kPageSize)), faults_(*store_) {}

  // Each call gives a new object over the same wrapper and store. Records and call counts carry
  // over between the objects; what one object has learned about its zone does not.
  CloudKitProductionDatabase database(const std::string& zone = "KestrovaSyncZone") {
    return CloudKitProductionDatabase(faults_, CloudKitRuntimeAdapter(CloudKitZoneID{zone}, folder_ / "assets"));
  }

  // Runs the call and returns the code of the record store error it throws. Another exception type
  // passes through and fails the case. When nothing is thrown, the recorded failure is what
  // counts: the returned internalError alone would satisfy a case that expects that very code.
  static CloudRecordStoreError::Code codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const CloudRecordStoreError& error) {
      return error.code();
    }
    ADD_FAILURE() << "no record store error";
    return CloudRecordStoreError::Code::internalError;
  }

  // Declared first and so destroyed last: the asset files under it outlive the store and the
  // wrapper.
  TemporaryFolder folder_;
  std::unique_ptr<CloudRecordDatabase> store_;
  // Its counters are never reset within a case, so an expected count is the total since the case
  // began, including calls made by setup saves.
  FaultInjectingRecordDatabase faults_;
  CloudKitRecordMapper mapper_;
};

// A save and a fetch both work in the default zone without any zone check, so both zone counters
// stay at 0.
TEST_P(RecordStoreBehaviour, TheDefaultZoneIsNeverFetchedOrCreated) {
  auto db = database(std::string(CloudRecordDatabase::defaultZoneName));
  db.save({mapper_.payload(sampleRoot())});
  EXPECT_EQ(db.fetch({"Root:R1"}).size(), 1u);
  EXPECT_EQ(faults_.calls().fetchZone, 0);
  EXPECT_EQ(faults_.calls().saveZone, 0);
}

// The first save looks for the zone, does not find it and creates it. The two fetches after it go
// through the same object and skip the check, which leaves both counters at 1.
TEST_P(RecordStoreBehaviour, AMissingZoneIsCreatedOnceAndThenTrusted) {
  auto first = database();
  first.save({mapper_.payload(sampleRoot())});
  first.fetch({"Root:R1"});
  first.fetch(std::vector{CloudKitSchema::RecordType::root});
  EXPECT_EQ(faults_.calls().fetchZone, 1);
  EXPECT_EQ(faults_.calls().saveZone, 1);

  auto second = database();  // a new object checks again, and finds the zone
  second.fetch({"Root:R1"});
  EXPECT_EQ(faults_.calls().fetchZone, 2);
  EXPECT_EQ(faults_.calls().saveZone, 1);
}

// Only a missing zone leads to creating one. A network error says nothing about whether the zone
// exists, so neither a zone save nor a modify may follow it.
TEST_P(RecordStoreBehaviour, OtherZoneErrorsFailTheCallAndAreCheckedAgainNextCall) {
  auto db = database();
  faults_.failZoneFetches(CloudRecordStoreError(CloudRecordStoreError::Code::networkFailure, "down"));
  EXPECT_EQ(codeOf([&] { db.save({mapper_.payload(sampleRoot())}); }), CloudRecordStoreError::Code::networkFailure);
  EXPECT_EQ(faults_.calls().saveZone, 0);
  EXPECT_EQ(faults_.calls().modifyRecords, 0);

  db.save({mapper_.payload(sampleRoot())});
  // One failed check and one that went through: the failure was not remembered as an answer, so
  // the second save asked again.
  EXPECT_EQ(faults_.calls().fetchZone, 2);
  EXPECT_EQ(faults_.calls().modifyRecords, 1);
}

// Saving nothing still checks and creates the zone and sends a modify. Other cases rely on this
// and call `db.save({})` to have the zone in place before the step they are about.
TEST_P(RecordStoreBehaviour, AnEmptySaveIsStillOneModify) {
  auto db = database();
  EXPECT_TRUE(db.save({}).empty());
  // A list with one entry of value 0, not an empty list: one modify was sent and it carried no
  // records.
  EXPECT_EQ(faults_.calls().modifiedRecordCounts, std::vector<size_t>{0});
  EXPECT_EQ(faults_.calls().saveZone, 1);
}

TEST_P(RecordStoreBehaviour, EveryTypeReadsBackEqualFromTheStore) {
  auto item = sampleItem("I2", "folder-1");
  item.contentHash = "sha256:x";
  const std::vector<CloudRecordPayload> payloads = {
      mapper_.payload(sampleDevice()),    mapper_.payload(sampleRoot()),       mapper_.payload(sampleItem()),
      mapper_.payload(item),              mapper_.payload(sampleBlob("B", 1)), mapper_.payload(sampleOperation()),
      mapper_.payload(sampleTombstone()), mapper_.payload(sampleKeyEnvelope()), mapper_.payload(sampleConflict()),
  };
  auto db = database();
  EXPECT_EQ(db.save(payloads), payloads);
  std::vector<std::string> names;
  // Taking the names from the payloads makes the fetch ask in the order of the save, so the two
  // vectors can be compared whole.
  for (const auto& payload : payloads) names.push_back(payload.recordName);
  EXPECT_EQ(db.fetch(names), payloads);
}

// Fields that had a value in the first save and have none in the second must read back empty. A
// store that skipped absent fields while overwriting would still return "sha256:first".
TEST_P(RecordStoreBehaviour, SavingTheSameNamesAgainOverwritesAndClearsNulls) {
  auto db = database();
  auto item = sampleItem("I1", "folder-1");
  item.contentHash = "sha256:first";
  db.save({mapper_.payload(item)});

  item.parentID.reset();
  item.contentHash.reset();
  item.size = 99;
  item.name = "Renamed";
  // Saving over an existing name is not a conflict, even though the caller has not fetched the
  // stored record first.
  EXPECT_NO_THROW(db.save({mapper_.payload(item)}));
  const auto back = db.fetch({"Item:I1"});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(mapper_.item(back[0]), item);
}

// The result has one payload for each requested name, repeats included: R3 is asked for twice and
// comes back twice. All four names travel in a single fetch call.
TEST_P(RecordStoreBehaviour, FetchByNamesFollowsTheRequestOrder) {
  auto db = database();
  db.save({mapper_.payload(sampleRoot("R1")), mapper_.payload(sampleRoot("R2")), mapper_.payload(sampleRoot("R3"))});
  std::vector<std::string> got;
  for (const auto& payload : db.fetch({"Root:R3", "Root:R1", "Root:R3", "Root:R2"})) got.push_back(payload.recordName);
  EXPECT_EQ(got, (std::vector<std::string>{"Root:R3", "Root:R1", "Root:R3", "Root:R2"}));
  EXPECT_EQ(faults_.calls().fetchRecords, 1);
}

// One bad name costs the caller the good ones too; no partial result is returned. With several bad
// records, the first in request order decides the error.
TEST_P(RecordStoreBehaviour, AFailedOrMissingRecordFailsTheWholeFetch) {
  auto db = database();
  db.save({mapper_.payload(sampleRoot("R1")), mapper_.payload(sampleRoot("R2")), mapper_.payload(sampleRoot("R3"))});
  EXPECT_EQ(codeOf([&] { db.fetch({"Root:R1", "Root:none", "Root:R2"}); }), CloudRecordStoreError::Code::unknownItem);

  // Both failures stay in force for the two fetches below. Asking for R1, R2, R3 meets R2 first
  // and gives networkFailure; asking for R3, R2 gives internalError.
  faults_.failRecord("Root:R2", CloudRecordStoreError(CloudRecordStoreError::Code::networkFailure, "lost"));
  faults_.failRecord("Root:R3", CloudRecordStoreError(CloudRecordStoreError::Code::internalError, "damaged"));
  EXPECT_EQ(codeOf([&] { db.fetch({"Root:R1", "Root:R2", "Root:R3"}); }), CloudRecordStoreError::Code::networkFailure);
  // The vector type is spelled out because two string literals in bare braces can also be read as
  // an iterator pair for a vector of record types, which would leave the overload ambiguous.
  EXPECT_EQ(codeOf([&] { db.fetch(std::vector<std::string>{"Root:R3", "Root:R2"}); }), CloudRecordStoreError::Code::internalError);
}

TEST_P(RecordStoreBehaviour, FetchByTypesReadsEveryPageAndSortsByName) {
  auto db = database();
  db.save({mapper_.payload(sampleItem("c")), mapper_.payload(sampleItem("a")), mapper_.payload(sampleItem("e")),
           mapper_.payload(sampleItem("b")), mapper_.payload(sampleItem("d")), mapper_.payload(sampleRoot("R1")),
           mapper_.payload(sampleBlob("B", 0)), mapper_.payload(sampleDevice())});
  using Type = CloudKitSchema::RecordType;
  // Items are named twice but queried once: a second pass would add three more pages and bring the
  // count below to 8. The result is sorted by record name across all types, so the blob comes
  // first although its type was asked for last.
  const auto payloads = db.fetch(std::vector{Type::item, Type::root, Type::item, Type::blob});
  std::vector<std::string> names;
  for (const auto& payload : payloads) names.push_back(payload.recordName);
  EXPECT_EQ(names, (std::vector<std::string>{"Blob:B:0", "Item:a", "Item:b", "Item:c", "Item:d", "Item:e", "Root:R1"}));
  // Five items take three pages of two; the root and the blob one page each.
  EXPECT_EQ(faults_.calls().queryRecords, 5);

  EXPECT_TRUE(db.fetch(std::vector{Type::conflict}).empty());
  // An empty list gives the compiler no element to deduce from, so the type is written out to
  // select the fetch by types.
  EXPECT_TRUE(db.fetch(std::vector<Type>{}).empty());
}

// The two intact items are not returned without the third: a caller gets the complete set for a
// type or an error.
TEST_P(RecordStoreBehaviour, AFailedRecordInAPageFailsTheTypeFetch) {
  auto db = database();
  db.save({mapper_.payload(sampleItem("a")), mapper_.payload(sampleItem("b")), mapper_.payload(sampleItem("c"))});
  faults_.failRecord("Item:c", CloudRecordStoreError(CloudRecordStoreError::Code::internalError, "damaged"));
  EXPECT_EQ(codeOf([&] { db.fetch(std::vector{CloudKitSchema::RecordType::item}); }),
            CloudRecordStoreError::Code::internalError);
}

// The payloads run roots, items, blobs, key envelopes, and within each group they keep the order
// of the upload. Nothing is sorted, hence R2 before R1.
TEST_P(RecordStoreBehaviour, AnUploadIsSavedInItsOwnOrderInOneModify) {
  CloudKitSnapshotUpload upload;
  upload.roots = {sampleRoot("R2"), sampleRoot("R1")};
  upload.items = {sampleItem("I3"), sampleItem("I1"), sampleItem("I2")};
  // A blob on its way up names its sealed file; read back, it carries the bytes.
  const BlobRecord blob = sampleBlob("B1", 0);
  const auto sealedFile = folder_.write("sealed/B1", textOf(blob.encryptedAsset));
  upload.blobs = {CloudKitUploadBlob{blob.blobID, blob.itemID, blob.contentHash, blob.chunkIndex, blob.byteRange,
                                     sealedFile, blob.encryptedAsset.size(), blob.keyEnvelopeID, blob.uploadState,
                                     blob.assetGeneration}};
  upload.keyEnvelopes = {sampleKeyEnvelope("K2"), sampleKeyEnvelope("K1")};
  const auto payloads = CloudKitSnapshotExchange().payloads(upload);
  std::vector<std::string> names;
  for (const auto& payload : payloads) names.push_back(payload.recordName);
  EXPECT_EQ(names, (std::vector<std::string>{"Root:R2", "Root:R1", "Item:I3", "Item:I1", "Item:I2", "Blob:B1:0",
                                             "KeyEnvelope:K2", "KeyEnvelope:K1"}));
  EXPECT_TRUE(CloudKitSnapshotExchange().payloads({}).empty());

  auto db = database();
  EXPECT_EQ(db.save(payloads), payloads);
  // Two roots, three items, one blob and two key envelopes make 8 records in one modify.
  EXPECT_EQ(faults_.calls().modifiedRecordCounts, std::vector<size_t>{8});
  auto readBack = payloads;
  // Index 5 is the blob, after two roots and three items. Its saved payload names the sealed file,
  // so the expected one is swapped for a payload built from the bytes.
  readBack[5] = mapper_.payload(blob);
  EXPECT_EQ(db.fetch(names), readBack);
}

TEST_P(RecordStoreBehaviour, AConversionFailureSendsNothing) {
  auto db = database();
  // Writing a file below this path turns the asset file's own name into a folder, so the database
  // cannot write the blob's asset there.
  folder_.write("assets/Blob_B_0-encryptedAsset.asset/blocker", "a folder where the asset file belongs");
  EXPECT_THROW(db.save({mapper_.payload(sampleRoot()), mapper_.payload(sampleBlob("B", 0))}), std::system_error);
  // The root comes before the blob and converts without trouble, yet it is not sent either: the
  // whole list is converted before the modify starts.
  EXPECT_EQ(faults_.calls().modifyRecords, 0);
  EXPECT_EQ(codeOf([&] { db.fetch({"Root:R1"}); }), CloudRecordStoreError::Code::unknownItem);
}

// Sealed files are read one at a time while the rows are written: a missing one late in the save
// rolls back what was already written, and the store serves the next call.
TEST_P(RecordStoreBehaviour, AnUnreadableSealedFileRollsTheWholeSaveBack) {
  CloudKitSnapshotUpload upload;
  upload.roots = {sampleRoot("R1")};
  const BlobRecord blob = sampleBlob("B1", 0);
  upload.blobs = {CloudKitUploadBlob{blob.blobID, blob.itemID, blob.contentHash, blob.chunkIndex, blob.byteRange,
                                     folder_ / "sealed/missing", blob.encryptedAsset.size(), blob.keyEnvelopeID,
                                     blob.uploadState, blob.assetGeneration}};
  auto db = database();
  // Creates the zone ahead of the failing save, so the later fetch reports an unknown item rather
  // than running into a missing zone.
  db.save({});
  EXPECT_EQ(codeOf([&] { db.save(CloudKitSnapshotExchange().payloads(upload)); }),
            CloudRecordStoreError::Code::invalidArguments);
  EXPECT_EQ(codeOf([&] { db.fetch({"Root:R1"}); }), CloudRecordStoreError::Code::unknownItem);
  EXPECT_EQ(db.save({mapper_.payload(sampleRoot("R2"))}).size(), 1u);
}

// A file deleted on the computer must not come back on the phone: a snapshot save leaves exactly
// the new snapshot's roots, items and blobs, and keeps everything else the zone holds.
TEST_P(RecordStoreBehaviour, ASnapshotSaveRemovesTheSnapshotRecordsItNoLongerNames) {
  using Type = CloudKitSchema::RecordType;
  auto db = database();
  // Holds records with the same names as two that are about to be removed, I2 and B2:0, to show
  // that removal stays within its own zone.
  auto other = database("OtherZone");
  const std::vector<CloudRecordPayload> kept = {mapper_.payload(sampleDevice()), mapper_.payload(sampleOperation()),
                                                mapper_.payload(sampleTombstone()),
                                                mapper_.payload(sampleKeyEnvelope("K-old"))};
  db.save(kept);
  other.save({mapper_.payload(sampleItem("I2")), mapper_.payload(sampleBlob("B2", 0))});

  db.saveReplacingSnapshot({mapper_.payload(sampleRoot("R1")), mapper_.payload(sampleRoot("R2")),
                            mapper_.payload(sampleItem("I1")), mapper_.payload(sampleItem("I2")),
                            mapper_.payload(sampleItem("I3")), mapper_.payload(sampleBlob("B1", 0)),
                            mapper_.payload(sampleBlob("B2", 0)), mapper_.payload(sampleBlob("B2", 1)),
                            mapper_.payload(sampleKeyEnvelope("K1"))});
  // Leaves out R2, I2, both chunks of B2 and K1. The first four are removed; K1 stays, because key
  // envelopes are not among the types a snapshot save clears.
  const std::vector<CloudRecordPayload> next = {mapper_.payload(sampleRoot("R1")), mapper_.payload(sampleItem("I1")),
                                                mapper_.payload(sampleItem("I3")),
                                                mapper_.payload(sampleBlob("B1", 0))};
  EXPECT_EQ(db.saveReplacingSnapshot(next), next);

  std::vector<std::string> snapshotNames;
  for (const auto& payload : db.fetch(std::vector{Type::root, Type::item, Type::blob})) {
    snapshotNames.push_back(payload.recordName);
  }
  EXPECT_EQ(snapshotNames, (std::vector<std::string>{"Blob:B1:0", "Item:I1", "Item:I3", "Root:R1"}));
  EXPECT_EQ(db.fetch({"Device:D1", "Operation:O1", "Tombstone:I1:8", "KeyEnvelope:K-old", "KeyEnvelope:K1"}).size(),
            5u);
  EXPECT_EQ(other.fetch(std::vector<std::string>{"Item:I2", "Blob:B2:0"}).size(), 2u);

  // A record removed and saved again reads back as saved.
  auto item = sampleItem("I2", "folder-2");
  item.contentHash = "sha256:again";
  // This snapshot is a single item, so it also removes I1, which the last line checks.
  db.saveReplacingSnapshot({mapper_.payload(item)});
  EXPECT_EQ(mapper_.item(db.fetch({"Item:I2"}).at(0)), item);
  EXPECT_EQ(codeOf([&] { db.fetch({"Item:I1"}); }), CloudRecordStoreError::Code::unknownItem);
}

// Removal follows a confirmed save only: a save that fails leaves the previous snapshot whole.
TEST_P(RecordStoreBehaviour, AFailedSnapshotSaveRemovesNothing) {
  auto db = database();
  db.saveReplacingSnapshot({mapper_.payload(sampleRoot("R1")), mapper_.payload(sampleItem("I1")),
                            mapper_.payload(sampleItem("I2"))});
  CloudKitSnapshotUpload upload;
  upload.items = {sampleItem("I1")};
  const BlobRecord blob = sampleBlob("B1", 0);
  upload.blobs = {CloudKitUploadBlob{blob.blobID, blob.itemID, blob.contentHash, blob.chunkIndex, blob.byteRange,
                                     folder_ / "sealed/missing", blob.encryptedAsset.size(), blob.keyEnvelopeID,
                                     blob.uploadState, blob.assetGeneration}};
  // The upload leaves out R1 and I2, so a save that went through would have removed both. All
  // three old records must still be there afterwards.
  EXPECT_EQ(codeOf([&] { db.saveReplacingSnapshot(CloudKitSnapshotExchange().payloads(upload)); }),
            CloudRecordStoreError::Code::invalidArguments);
  EXPECT_EQ(db.fetch({"Root:R1", "Item:I1", "Item:I2"}).size(), 3u);
  // The first save found nothing stale; the failed one did not even look.
  EXPECT_EQ(faults_.calls().recordNames, 3);
  EXPECT_EQ(faults_.calls().deleteRecords, 0);
}

// The removal calls go straight to the store, because the database offers them here only as part
// of a snapshot save. The save before them is what creates the zone.
TEST_P(RecordStoreBehaviour, RemovalPassesOverUnknownNamesAndRefusesAMissingZone) {
  auto db = database();
  db.save({mapper_.payload(sampleItem("I1")), mapper_.payload(sampleItem("I2"))});
  // An unknown name and a repeated one are both passed over without an error, and I1 is still
  // removed.
  store_->deleteRecords("KestrovaSyncZone", {"Item:none", "Item:I1", "Item:I1"}, {});
  store_->deleteRecords("KestrovaSyncZone", {}, {});
  EXPECT_EQ(store_->recordNames("KestrovaSyncZone", "Item", {}), std::vector<std::string>{"Item:I2"});
  EXPECT_EQ(codeOf([&] { store_->deleteRecords("NoSuchZone", {"Item:I2"}, {}); }),
            CloudRecordStoreError::Code::zoneNotFound);
  EXPECT_EQ(codeOf([&] { store_->recordNames("NoSuchZone", "Item", {}); }), CloudRecordStoreError::Code::zoneNotFound);
}

TEST_P(RecordStoreBehaviour, AStopEndsAHangingCallWithCancellation) {
  auto db = database();
  // Gets the zone check out of the way, so the call that hangs is the modify of the next save.
  db.save({});
  faults_.hangUntilStopped();
  std::stop_source stop;
  // The save blocks this thread, so the stop has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(codeOf([&] { db.save({mapper_.payload(sampleRoot())}, stop.get_token()); }),
            CloudRecordStoreError::Code::operationCancelled);
  stopper.join();
}

}  // namespace kestrova::testing
