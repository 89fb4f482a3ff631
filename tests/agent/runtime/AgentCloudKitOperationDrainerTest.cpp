/*
 * Runs the operation drainer against a real journal, checkpoint file and SQLite store in a
 * temporary folder. Operations go from the journal through the drainer into the store, and the
 * checkpoint remembers the last sequence sent. Between drainer and store sits a layer that counts
 * calls and can be told to fail or hang. One test follows a successful drain and an idle one after
 * it; the other goes through cases where the drain is off or fails, and compares the files before
 * and after.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/runtime/AgentCloudKitOperationDrainer.h"
#include "agent/runtime/AgentConfiguration.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitSchema.h"
#include "core/cloud/ProviderSnapshotOperationDrainCheckpointStore.h"
#include "core/snapshot/JournalTestSupport.h"
#include "platform/cloud/FaultInjectingRecordDatabase.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_cloud_kit_operation_drainer_test {

using journal_test::operations;

// Offsets from a fixed instant keep the expected dates exact and independent of the real clock.
Date at(std::int64_t seconds) { return dates::fromWholeSeconds(1'800'000'000 + seconds); }

// A state folder with a journal of five operations, the record store, and a drainer over both
// whose store handles count their calls.
struct DrainFixture {
  // The folder is declared first because the store's path is built from it. Members are destroyed
  // in reverse order, so the store goes before its folder.
  testing::TemporaryFolder folder;
  SQLiteRecordStore store{folder / "records.sqlite"};
  FaultInjectingRecordDatabase faults{store};
  AgentConfiguration configuration{AgentConfiguration::parse({}, {"/support", DeviceID("mac-1")})};
  // Waits on the fake clock end at their deadline at once, so only a hanging store uses it.
  FakeClock fakeClock{FakeClock::Waits::advanceTheClock};
  // A pointer lets a case switch to fakeClock after the fixture is built; drain() reads it when it
  // creates the drainer.
  const Clock* clock = &SystemClock::shared();

  DrainFixture() {
    configuration.stateDirectory = folder / "state";
    configuration.cloudKitDrainEnabled = true;
    // This differs from the mac-1 given to parse, so a record name such as provider-op-mac-7-4
    // shows which of the two IDs was used.
    configuration.cloudKitOriginDeviceID = DeviceID("mac-7");
    configuration.cloudKitDrainTimeout = 1;
    std::filesystem::create_directories(configuration.stateDirectory);
    // queue() asks the configuration for its path, so this has to follow the assignments above.
    queue().appendOperations(operations(1, 5));
  }

  ProviderSnapshotOperationQueue queue() const {
    return ProviderSnapshotOperationQueue(configuration.syncOperationQueueFileOrDefault());
  }
  ProviderSnapshotOperationDrainCheckpointStore checkpoints() const {
    return ProviderSnapshotOperationDrainCheckpointStore(configuration.cloudKitDrainCheckpointFileOrDefault());
  }
  AgentCloudKitDrainStatus drain(Date now = at(100)) {
    const AgentCloudKitOperationDrainer drainer(configuration, *clock, [this] {
      // The cast to the base class selects the constructor that wraps a database. Given faults
      // itself, make_unique would choose the copy constructor, and the calls would bypass the
      // counters read by the tests.
      return std::make_unique<FaultInjectingRecordDatabase>(static_cast<CloudRecordDatabase&>(faults));
    });
    return drainer.run(now);
  }
  std::vector<CloudRecordPayload> storedOperations() {
    // Reading through store instead of faults keeps these checks out of the call counts and clear
    // of injected failures.
    CloudKitProductionDatabase database(
        store, CloudKitRuntimeAdapter(CloudKitZoneID{std::string(CloudKitSchema::zoneName)}, folder / "assets"));
    return database.fetch(std::vector{CloudKitSchema::RecordType::operation});
  }
};

TEST(AgentCloudKitOperationDrainer, SendsWhatFollowsTheCheckpointAndReportsWhereItStands) {
  DrainFixture fixture;
  // With sequence 3 marked as sent, only operations 4 and 5 of the five remain.
  fixture.checkpoints().save(ProviderSnapshotOperationDrainCheckpoint::make(1, 3, at(1), {}));
  const auto status = fixture.drain();
  EXPECT_FALSE(status.lastError);
  EXPECT_EQ(status.backend, "cloudkit-private-database");
  EXPECT_EQ(status.originDeviceID, "mac-7");
  EXPECT_EQ(status.drainedOperationCount, 2);
  EXPECT_EQ(status.savedRecordNames,
            (std::vector<std::string>{"Operation:provider-op-mac-7-4", "Operation:provider-op-mac-7-5"}));
  ASSERT_TRUE(status.checkpoint);
  // The checkpoint has moved to sequence 5 with nothing pending, at the default time of drain().
  EXPECT_EQ(*status.checkpoint,
            (ProviderSnapshotOperationDrainStatus{
                fixture.configuration.cloudKitDrainCheckpointFileOrDefault().string(), 5, 0, at(100)}));
  EXPECT_EQ(fixture.storedOperations().size(), 2u);

  const int callsBefore = fixture.faults.calls().total();
  const auto idle = fixture.drain(at(200));
  EXPECT_FALSE(idle.lastError);
  EXPECT_EQ(idle.drainedOperationCount, 0);
  // With nothing to send, the drainer makes no store call and leaves the checkpoint's time at
  // at(100) instead of moving it to at(200).
  EXPECT_EQ(fixture.faults.calls().total(), callsBefore);
  EXPECT_EQ(idle.checkpoint->lastDrainedAt, at(100));
}

TEST(AgentCloudKitOperationDrainer, OffOrFailedLeavesTheCheckpointAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(DrainFixture&)> setUp;
    std::optional<std::string> lastError;  // how the error begins; absent: the drain is off, no error
    bool checkpointReported;
  };
  const Case cases[] = {
      {"drain off", [](DrainFixture& f) { f.configuration.cloudKitDrainEnabled = false; }, std::nullopt, true},
      {"no record store to name",
       [](DrainFixture& f) { f.configuration.cloudKitRecordStore = "sqlite:" + (f.folder / "missing.sqlite").string(); },
       "CloudKit drain requested but this agent is not signed with "
       "com.apple.developer.icloud-container-identifiers for ", true},
      {"store offline",
       [](DrainFixture& f) {
         f.faults.failZoneFetches(CloudRecordStoreError(CloudRecordStoreError::Code::networkFailure, "offline"));
       },
       "", true},
      {"a hanging store",
       [](DrainFixture& f) {
         f.faults.hangUntilStopped();
         f.clock = &f.fakeClock;
       },
       "CloudKit drain timed out after 1 seconds", true},
      {"damaged checkpoint",
       [](DrainFixture& f) {
         // The stream is a temporary, so the file is closed at the end of this statement, before
         // the drainer reads it. The text is valid JSON, but a negative sequence is refused and no
         // checkpoint is reported.
         std::ofstream(f.configuration.cloudKitDrainCheckpointFileOrDefault()) << R"({"lastDrainedSequence":-4})";
       },
       "", false},
  };
  for (const auto& c : cases) {
    DrainFixture fixture;
    c.setUp(fixture);
    const std::string journalBefore = WholeFile::read(fixture.configuration.syncOperationQueueFileOrDefault());
    // This is read after setUp, which may have written a checkpoint. In the other cases the file
    // is absent, and the comparison at the end then shows that a failed drain does not create one.
    const auto checkpointBefore = WholeFile::readIfExists(fixture.configuration.cloudKitDrainCheckpointFileOrDefault());
    const auto status = fixture.drain();
    EXPECT_EQ(status.enabled, c.lastError.has_value()) << c.name;
    if (!c.lastError) {
      EXPECT_EQ(status.backend, "disabled") << c.name;
      EXPECT_FALSE(status.lastError) << c.name;
      EXPECT_EQ(fixture.faults.calls().total(), 0) << c.name;
    } else {
      ASSERT_TRUE(status.lastError) << c.name;
      EXPECT_TRUE(status.lastError->starts_with(*c.lastError)) << c.name << ": " << *status.lastError;
    }
    EXPECT_EQ(status.checkpoint.has_value(), c.checkpointReported) << c.name;
    if (status.checkpoint) {
      // A checkpoint file that does not exist is reported as sequence 0, which leaves all 5
      // operations pending.
      EXPECT_EQ(status.checkpoint->lastDrainedSequence, 0) << c.name;
      EXPECT_EQ(status.checkpoint->pendingOperationCount, 5) << c.name;
    }
    EXPECT_EQ(status.drainedOperationCount, 0) << c.name;
    EXPECT_TRUE(status.savedRecordNames.empty()) << c.name;
    EXPECT_EQ(WholeFile::readIfExists(fixture.configuration.cloudKitDrainCheckpointFileOrDefault()), checkpointBefore)
        << c.name;
    EXPECT_EQ(WholeFile::read(fixture.configuration.syncOperationQueueFileOrDefault()), journalBefore) << c.name;
  }
}

}  // namespace agent_cloud_kit_operation_drainer_test
}  // namespace kestrova
