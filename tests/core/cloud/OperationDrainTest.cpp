/*
 * Drives the drain that copies journal operations to a CloudKit store, with a recording double in
 * the store's place. A drain loads the checkpoint, sends the operations after it in sequence
 * order, compares the confirmed record names with those sent, and only then saves the new
 * checkpoint. A failure before that save leaves the old checkpoint in force, so the following
 * drain sends the same records again under the same names. Further tests cover the record encoding
 * and the checkpoint file's format.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/ProviderSnapshotOperationCloudKitDrain.h"
#include "core/cloud/ProviderSnapshotOperationDrainError.h"
#include "core/snapshot/JournalTestSupport.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace operation_drain_test {

using journal_test::at;
using journal_test::operation;
using journal_test::operations;

// Keeps every save; `answer` may rewrite what the store confirms, `failure` makes it throw.
class RecordingDatabase : public CloudKitSnapshotDatabase {
 public:
  std::vector<std::vector<CloudRecordPayload>> saves;
  std::function<std::vector<CloudRecordPayload>(std::vector<CloudRecordPayload>)> answer;
  bool failure = false;

  std::vector<CloudRecordPayload> save(const std::vector<CloudRecordPayload>& payloads, std::stop_token) override {
    // Recorded before the failure check, so a save that throws still counts in saves.
    saves.push_back(payloads);
    if (failure) throw std::runtime_error("store unavailable");
    return answer ? answer(payloads) : payloads;
  }
  std::vector<CloudRecordPayload> fetch(const std::vector<std::string>&, std::stop_token) override { return {}; }

  std::vector<std::string> namesOfSave(std::size_t index) const {
    std::vector<std::string> names;
    for (const auto& payload : saves.at(index)) names.push_back(payload.recordName);
    return names;
  }
};

// Each helper builds a new queue, store or drain over the same two paths, so what one drain leaves
// for the next lives in the files and not in an object. The state folder does not exist at first;
// saving a checkpoint creates it.
class OperationDrain : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  std::filesystem::path journalURL = folder / "sync-operations.jsonl";
  std::filesystem::path checkpointURL = folder / "state" / "cloudkit-drain-checkpoint.json";
  RecordingDatabase database;

  ProviderSnapshotOperationQueue queue() const { return ProviderSnapshotOperationQueue(journalURL); }
  ProviderSnapshotOperationDrainCheckpointStore store() const {
    return ProviderSnapshotOperationDrainCheckpointStore(checkpointURL);
  }
  ProviderSnapshotOperationCloudKitDrain drain() {
    return ProviderSnapshotOperationCloudKitDrain(database, queue(), store(), DeviceID("mac-7"));
  }
  void writeJournal(const std::vector<ProviderSnapshotSyncOperation>& lines) const {
    std::ofstream out(journalURL, std::ios::binary);
    for (const auto& line : lines) out << Json::encode(line, JsonFormat{}) << "\n";
  }
  void checkpointAt(std::int64_t sequence) const {
    // The date at(10) and the made-up name differ from what a drain at at(100) would write, so a
    // needless rewrite shows when the file's bytes are compared.
    store().save(ProviderSnapshotOperationDrainCheckpoint::make(1, sequence, at(10), {"Operation:old"}));
  }
};

TEST_F(OperationDrain, NothingToDrainCallsNoStoreAndWritesNoFile) {
  const auto nothing = drain().drain(at(100));
  EXPECT_EQ(nothing, ProviderSnapshotOperationDrainResult{});
  EXPECT_FALSE(std::filesystem::exists(checkpointURL));

  writeJournal(operations(1, 2));
  checkpointAt(2);
  const std::string before = WholeFile::read(checkpointURL);
  EXPECT_EQ(drain().drain(at(100)).checkpoint.lastDrainedSequence, 2);
  EXPECT_EQ(WholeFile::read(checkpointURL), before);
  EXPECT_TRUE(database.saves.empty());
}

TEST_F(OperationDrain, SendsOnlyOperationsAfterTheCheckpointInSequenceOrder) {
  // Sequence 5 stands before 4 in the file, so the expected order can only come from sorting; the
  // checkpoint at 3 holds back 1 to 3.
  writeJournal({operation(1), operation(2), operation(3), operation(5, "e"), operation(4, "d")});
  checkpointAt(3);
  const auto result = drain().drain(at(100));

  ASSERT_EQ(database.saves.size(), 1u);
  EXPECT_EQ(database.namesOfSave(0),
            (std::vector<std::string>{"Operation:provider-op-mac-7-4", "Operation:provider-op-mac-7-5"}));
  ASSERT_EQ(result.drainedOperations.size(), 2u);
  EXPECT_EQ(result.drainedOperations[0], operation(4, "d"));
  EXPECT_EQ(result.drainedOperations[1], operation(5, "e"));
  EXPECT_EQ(result.savedRecordNames, database.namesOfSave(0));
  // The new checkpoint takes the highest sequence sent, the time passed to the drain and the
  // confirmed names.
  const auto expected = ProviderSnapshotOperationDrainCheckpoint::make(1, 5, at(100), result.savedRecordNames);
  EXPECT_EQ(result.checkpoint, expected);
  EXPECT_EQ(store().load(), expected);
  EXPECT_EQ(store().status(queue()).pendingOperationCount, 0);
}

TEST_F(OperationDrain, RecordCarriesTheOperationAndItsOrigin) {
  const auto journalled = operation(42, "file-1", OperationType::modify, 3);
  const OperationRecord record = ProviderSnapshotOperationCloudKitEncoder().operationRecord(journalled, DeviceID("mac-7"));
  EXPECT_EQ(record.opID, OperationID("provider-op-mac-7-42"));
  EXPECT_EQ(record.itemID, ItemID("file-1"));
  EXPECT_EQ(record.type, OperationType::modify);
  EXPECT_EQ(record.baseGeneration, SyncGeneration(2));
  EXPECT_EQ(record.newGeneration, SyncGeneration(3));
  EXPECT_EQ(record.originDeviceID, DeviceID("mac-7"));
  EXPECT_EQ(record.originSequence, 42);
  EXPECT_EQ(record.createdAt, journalled.createdAt);
  const std::string payload(record.payload.begin(), record.payload.end());
  EXPECT_EQ(payload.find('\n'), std::string::npos);
  EXPECT_EQ(Json::decode<ProviderSnapshotSyncOperation>(payload, JsonFormat{}), journalled);

  auto lowered = journalled;
  // The base generation is 2, so a new generation of 1 would run backwards and the encoder refuses
  // it.
  lowered.newGeneration = SyncGeneration(1);
  EXPECT_THROW(ProviderSnapshotOperationCloudKitEncoder().operationRecord(lowered, DeviceID("mac-7")),
               ProviderSnapshotOperationDrainError);
}

TEST_F(OperationDrain, NamesSortAsTextAndAnyConfirmationOrderIsAccepted) {
  writeJournal(operations(8, 10));
  database.answer = [](std::vector<CloudRecordPayload> payloads) {
    std::reverse(payloads.begin(), payloads.end());
    return payloads;
  };
  const auto result = drain().drain(at(100));
  // As text, a name ending in 10 sorts before one ending in 8 because the character 1 comes first,
  // while the checkpoint's sequence is still the numeric maximum, 10.
  EXPECT_EQ(result.checkpoint.lastSavedRecordNames,
            (std::vector<std::string>{"Operation:provider-op-mac-7-10", "Operation:provider-op-mac-7-8",
                                      "Operation:provider-op-mac-7-9"}));
  EXPECT_EQ(store().load().lastDrainedSequence, 10);
}

TEST_F(OperationDrain, FailuresLeaveTheCheckpointAndTheNextDrainResendsTheSameNames) {
  writeJournal(operations(1, 3));
  checkpointAt(1);
  const std::string before = WholeFile::read(checkpointURL);

  database.answer = [](std::vector<CloudRecordPayload> payloads) {
    // Operations 2 and 3 are sent and 3 goes unconfirmed, so the error lists both names as sent
    // and only the first as confirmed.
    payloads.pop_back();
    return payloads;
  };
  try {
    drain().drain(at(100));
    FAIL() << "a partial save must fail";
  } catch (const ProviderSnapshotOperationDrainError& error) {
    EXPECT_EQ(error, ProviderSnapshotOperationDrainError::partialSave(
                         {"Operation:provider-op-mac-7-2", "Operation:provider-op-mac-7-3"},
                         {"Operation:provider-op-mac-7-2"}));
  }
  EXPECT_EQ(WholeFile::read(checkpointURL), before);

  database.answer = nullptr;
  database.failure = true;
  EXPECT_THROW(drain().drain(at(100)), std::runtime_error);
  EXPECT_EQ(WholeFile::read(checkpointURL), before);

  database.failure = false;
  drain().drain(at(100));
  // Three saves are on record: the partial one, the one that threw and the one that succeeded.
  // Names come from the device and the sequence, so a repeat addresses the same records.
  for (std::size_t index = 0; index < database.saves.size(); ++index) {
    EXPECT_EQ(database.namesOfSave(index), database.namesOfSave(0)) << "save " << index;
  }
  EXPECT_EQ(store().load().lastDrainedSequence, 3);
}

TEST_F(OperationDrain, AFailedCheckpointWriteResendsOnTheNextDrain) {
  writeJournal(operations(1, 2));
  // A folder in the checkpoint's place once the store has confirmed: the write after it fails.
  database.answer = [&](std::vector<CloudRecordPayload> payloads) {
    // Made inside the store's answer, after the drain has loaded the checkpoint; placed earlier,
    // the folder would get in the way of that load instead.
    std::filesystem::create_directories(checkpointURL / "in-the-way");
    return payloads;
  };
  EXPECT_THROW(drain().drain(at(100)), std::system_error);
  ASSERT_EQ(database.saves.size(), 1u);

  std::filesystem::remove_all(checkpointURL);
  database.answer = nullptr;
  // The store has confirmed both operations, but no checkpoint says so; the second drain therefore
  // sends them again, with unchanged names although the time differs.
  EXPECT_EQ(drain().drain(at(101)).savedRecordNames, database.namesOfSave(0));
  EXPECT_EQ(database.saves.size(), 2u);
  EXPECT_EQ(store().load().lastDrainedSequence, 2);
}

TEST(OperationDrainCheckpointFile, ReadsOtherVersionsAndRefusesDamage) {
  testing::TemporaryFolder folder;
  const auto url = folder / "checkpoint.json";
  const ProviderSnapshotOperationDrainCheckpointStore store(url);
  // A missing file is a valid start and loads as the default checkpoint, unlike a damaged one,
  // which throws.
  EXPECT_EQ(store.load(), ProviderSnapshotOperationDrainCheckpoint{});

  struct Case {
    const char* text;
    bool loads;
  };
  // Only the first text loads: another schema version and a missing date are accepted, and the
  // names keep the file's order. The others fail on a negative sequence, a sequence given as text,
  // a missing sequence and a text cut short.
  const Case cases[] = {
      {R"({"schemaVersion":2,"lastDrainedSequence":9,"lastSavedRecordNames":["b","a"]})", true},
      {R"({"schemaVersion":1,"lastDrainedSequence":-1,"lastSavedRecordNames":[]})", false},
      {R"({"schemaVersion":1,"lastDrainedSequence":"9","lastSavedRecordNames":[]})", false},
      {R"({"schemaVersion":1,"lastSavedRecordNames":[]})", false},
      {R"({"schemaVersion":1,"lastDrainedSequence":)", false},
  };
  for (const auto& c : cases) {
    { std::ofstream(url, std::ios::trunc) << c.text; }
    if (c.loads) {
      const auto loaded = store.load();
      EXPECT_EQ(loaded.schemaVersion, 2);
      EXPECT_EQ(loaded.lastDrainedSequence, 9);
      EXPECT_EQ(loaded.lastSavedRecordNames, (std::vector<std::string>{"b", "a"}));
      EXPECT_FALSE(loaded.lastDrainedAt);
    } else {
      EXPECT_THROW(store.load(), JsonError) << c.text;
    }
  }

  // Names given as y, x are written sorted, and the date, 1,700,000,000 seconds after the start of
  // 1970, becomes UTC text. The whole file is compared, so key order, spacing and the absence of a
  // final LF are fixed too.
  store.save(ProviderSnapshotOperationDrainCheckpoint::make(1, 4, at(1'700'000'000), {"y", "x"}));
  EXPECT_EQ(WholeFile::read(url),
            "{\n  \"lastDrainedAt\" : \"2023-11-14T22:13:20Z\",\n  \"lastDrainedSequence\" : 4,\n"
            "  \"lastSavedRecordNames\" : [\n    \"x\",\n    \"y\"\n  ],\n  \"schemaVersion\" : 1\n}");
}

TEST_F(OperationDrain, DamagedCheckpointOrJournalStopsTheDrainAndTouchesNothing) {
  writeJournal(operations(1, 2));
  // ofstream creates no folders, so without this line the damaged text would silently never be
  // written.
  std::filesystem::create_directories(checkpointURL.parent_path());
  { std::ofstream(checkpointURL) << "{not json"; }
  const std::string journal = WholeFile::read(journalURL);
  try {
    drain().drain(at(100));
    FAIL() << "a damaged checkpoint must stop the drain";
  } catch (const JsonError& error) {
    EXPECT_NE(std::string(error.what()).find(checkpointURL.string()), std::string::npos) << error.what();
  }
  EXPECT_THROW(store().status(queue()), JsonError);
  EXPECT_EQ(WholeFile::read(checkpointURL), "{not json");
  EXPECT_EQ(WholeFile::read(journalURL), journal);

  std::filesystem::remove(checkpointURL);
  { std::ofstream(journalURL, std::ios::app) << "not an operation\n"; }
  // The checkpoint is gone, so the journal's bad third line is now the cause. The two sound
  // operations before it are not sent either: the read fails as a whole before the store is
  // called.
  EXPECT_THROW(drain().drain(at(100)), JsonError);
  EXPECT_TRUE(database.saves.empty());
  EXPECT_FALSE(std::filesystem::exists(checkpointURL));
}

}  // namespace operation_drain_test
}  // namespace kestrova
