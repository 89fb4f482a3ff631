/*
 * Tests the SQLite record store against a real database file in a temporary folder. A test saves
 * the zone first, because records of an unknown zone are refused, then writes records and reads
 * them back; some reach the same file through a second store or a plain connection, to see or
 * change what is really on disk. Errors arrive in two ways: those of a whole call are thrown,
 * while those of a single record stand in that record's place in the results.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace sq_lite_record_store_test {

using Code = CloudRecordStoreError::Code;

CloudRecord sampleRecord(const std::string& name) {
  CloudRecord record{"Blob", name, "zone", {}, {}};
  // Quotes, a semicolon and a comment mark would break or change a statement that had the text
  // pasted into it, so the value comes back unchanged only if it is kept apart from the SQL.
  record.set("text", std::string("a ' quote; DROP TABLE cloud_records; --"));
  record.set("number", std::int64_t{-7});
  record.set("real", 2.5);
  // The date ends in 123,456 microseconds, so rounding to milliseconds or seconds on the way to
  // disk would show in the comparison.
  record.set("date", Date(std::chrono::microseconds(1700000000123456)));
  record.set("bytes", Bytes{0, 1, 2});
  // An empty value must come back as a field with no bytes, not as a missing field.
  record.set("empty", Bytes{});
  record.set("asset", CloudAsset{std::nullopt, Bytes{9, 9}});
  return record;
}

// Runs the call and returns the code of the store error it throws. An exception of another type
// passes through and fails the test; if nothing is thrown, the failure is recorded and the
// returned code is only there to end the function.
Code codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CloudRecordStoreError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no record store error";
  return Code::internalError;
}

class SQLiteRecordStoreTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder_;
  std::filesystem::path file_ = folder_ / "records.sqlite";
  SQLiteRecordStore store_{file_};
};

TEST_F(SQLiteRecordStoreTest, AnotherConnectionReadsEveryKindOfValueBack) {
  store_.saveZone("zone", {});
  const auto asset = folder_.write("staged.asset", "staged bytes");
  auto record = sampleRecord("Blob:1");
  record.set("staged", CloudAsset{asset, std::nullopt});
  store_.modifyRecords({record}, {});
  std::filesystem::remove(asset);  // the store keeps the bytes, not the file

  SQLiteRecordStore reader(file_);
  const auto fetched = reader.fetchRecords("zone", {"Blob:1"}, {});
  ASSERT_EQ(fetched.size(), 1u);
  auto expected = record;
  // The asset went in as a path and comes back as bytes without one, so the expected record is
  // adjusted in this one field.
  expected.fields.insert_or_assign("staged", CloudAsset{std::nullopt, bytesOf("staged bytes")});
  EXPECT_EQ(std::get<CloudRecord>(fetched[0].result), expected);
  EXPECT_EQ(testing::permissionsOf(file_), 0600u);
}

TEST_F(SQLiteRecordStoreTest, RecordsOfAMissingZoneAreRefusedAsAWhole) {
  store_.saveZone("zone", {});
  auto elsewhere = sampleRecord("Blob:2");
  elsewhere.zone = "other";
  // The valid record stands first in the batch, so a store that wrote records one by one without
  // undoing them would leave it behind. The fetch below checks that it did not.
  EXPECT_EQ(codeOf([&] { store_.modifyRecords({sampleRecord("Blob:1"), elsewhere}, {}); }), Code::zoneNotFound);
  EXPECT_EQ(codeOf([&] { store_.fetchZone("other", {}); }), Code::zoneNotFound);
  EXPECT_TRUE(std::holds_alternative<CloudRecordStoreError>(store_.fetchRecords("zone", {"Blob:1"}, {})[0].result));
}

TEST_F(SQLiteRecordStoreTest, AnUnreadableAssetFileLeavesNothingWritten) {
  store_.saveZone("zone", {});
  auto broken = sampleRecord("Blob:2");
  broken.set("asset", CloudAsset{folder_ / "missing.asset", std::nullopt});
  EXPECT_EQ(codeOf([&] { store_.modifyRecords({sampleRecord("Blob:1"), broken}, {}); }), Code::invalidArguments);
  // A record that does not exist is no reason to throw: the fetch returns one entry for it,
  // holding the error.
  EXPECT_EQ(std::get<CloudRecordStoreError>(store_.fetchRecords("zone", {"Blob:1"}, {})[0].result).code(),
            Code::unknownItem);
}

TEST_F(SQLiteRecordStoreTest, ADamagedFieldFailsOnlyItsRecord) {
  store_.saveZone("zone", {});
  store_.modifyRecords({sampleRecord("Blob:1"), sampleRecord("Blob:2")}, {});
  // The connection is a temporary and closes at the end of the statement, before the store
  // queries. It gives one field of the first record a kind the store cannot read.
  SQLiteConnection(file_.string(), SQLiteConnection::readWrite)
      .execute("UPDATE cloud_fields SET kind = 'vector' WHERE record = 'Blob:1' AND field = 'number'");
  const auto page = store_.queryRecords("zone", "Blob", std::nullopt, {});
  ASSERT_EQ(page.records.size(), 2u);
  EXPECT_EQ(std::get<CloudRecordStoreError>(page.records[0]).code(), Code::internalError);
  EXPECT_TRUE(std::holds_alternative<CloudRecord>(page.records[1]));
}

TEST_F(SQLiteRecordStoreTest, AStopEndsASaveWaitingForAnotherWriterAndKeepsNothing) {
  // Without the stop the save would wait out the whole hour.
  SQLiteRecordStore patient(file_, SQLiteRecordStore::Options{400, std::chrono::hours(1)});
  patient.saveZone("zone", {});
  SQLiteConnection other(file_.string(), SQLiteConnection::readWrite);
  // An exclusive transaction keeps other connections from writing until it ends, so the save below
  // has to wait.
  other.execute("BEGIN EXCLUSIVE");

  std::stop_source stop;
  std::thread stopper([&] {
    // The pause lets the save reach its wait before the stop arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  EXPECT_EQ(codeOf([&] { patient.modifyRecords({sampleRecord("Blob:1")}, stop.get_token()); }),
            Code::operationCancelled);
  stopper.join();
  // The lock has to be released before the fetch, which would otherwise wait on it as well.
  other.execute("ROLLBACK");
  EXPECT_EQ(std::get<CloudRecordStoreError>(patient.fetchRecords("zone", {"Blob:1"}, {})[0].result).code(),
            Code::unknownItem);
}

}  // namespace sq_lite_record_store_test
}  // namespace kestrova
