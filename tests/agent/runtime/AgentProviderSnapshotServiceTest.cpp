/*
 * Checks how served folders become snapshot documents on disk, a journal of sync operations and
 * the figures in status.json. Some tests drive an AgentRuntime whose ticks call the real service:
 * a first tick scans fully, a tick with a batch of changed paths patches, and a tick with neither
 * compacts, repairs and reports. Others call the service or its static helpers directly. Two
 * fixtures supply a temporary home, a fake clock and captured log lines; in one the state folder
 * lies inside the served root, in the other beside it. Expected counts follow from the small file
 * trees built by the fixture or the test, so adding a file there changes numbers further down.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "RuntimeTestSupport.h"
#include "agent/common/AgentError.h"
#include "agent/runtime/AgentProviderSnapshotService.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotChangePlanner.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "support/Eventually.h"
#include "support/WithoutFileSystemPrivileges.h"

namespace kestrova::testing {
namespace agent_provider_snapshot_service_test {

namespace fs = std::filesystem;

// Creates no folders itself: root() and state() are just paths under the temporary home, and each
// test makes the ones it needs.
struct Fixture {
  TemporaryFolder home;
  FakeClock clock{*dates::parseISO8601("2026-01-05T08:00:00Z"), FakeClock::Waits::advanceTheClock};
  std::vector<std::string> logged;
  // The callback writes into logged through this, so logged must be declared before the logger and
  // thus outlive it. The captured this also means that a copied fixture would log into the
  // original.
  AgentLogLimiter logger{60, [this](const std::string& line) { logged.push_back(line); }};

  fs::path root() const { return home / "served"; }
  fs::path state() const { return root() / "Agent"; }  // the state folder inside the served root

  AgentConfiguration configuration() const {
    return AgentConfiguration::parse({"--state-dir", state().string(), "--root", root().string(), "--roots-file",
                                      (home / "support/roots.json").string()},
                                     AgentConfiguration::Defaults{home / "support", DeviceID("mac-test")});
  }
};

TEST(AgentProviderSnapshotService, TicksScanFullyFirstThenPatchTheChangedPaths) {
  Fixture fixture;
  fs::create_directories(fixture.root() / "docs");
  std::ofstream(fixture.root() / "docs/a.txt") << "a";
  // The test keeps a share of the service that it hands to the runtime, so it can look at the very
  // cache the ticks fill.
  const auto service = std::make_shared<AgentProviderSnapshotService>(fixture.configuration(), fixture.logger, fixture.clock);
  AgentRuntimeEnvironment environment;
  environment.clock = &fixture.clock;
  // A fixed figure for free space keeps the outcome independent of the disk the test happens to
  // run on.
  environment.freeBytesProvider = [](const fs::path&) { return std::optional<std::int64_t>(50'000'000'000); };
  environment.services.snapshots = service;
  AgentRuntime runtime(fixture.configuration(), fixture.logger, std::move(environment));

  runtime.tick(false, std::nullopt, false);
  const fs::path snapshotFolder = fixture.state() / "ProviderSnapshot";
  ASSERT_TRUE(fs::exists(snapshotFolder / "provider-snapshot.json"));
  ASSERT_TRUE(fs::exists(fixture.state() / "item-identities.json"));
  EXPECT_EQ(runtime.lastScanAt(), fixture.clock.now());  // a completed full scan restarts the hourly wait
  // root, docs, a.txt, and the state folder inside the root: Agent, ProviderSnapshot, contents
  EXPECT_EQ(service->snapshotCache()->current()->snapshot.items.size(), 6u);

  // Thirty seconds is far short of the hourly wait, so the next tick has no reason to scan fully
  // and takes the changed paths instead.
  fixture.clock.advance(std::chrono::seconds(30));
  std::ofstream(fixture.root() / "docs/b.txt") << "b";
  AgentFileEventBatch batch;
  // The second path belongs to the agent's own state folder. It still counts towards
  // changedPathCount, which is why 2 is expected below, yet it must not lead to new items.
  batch.paths = {(fixture.root() / "docs/b.txt").string(), (fixture.state() / "status.json").string()};
  runtime.tick(false, batch, false);
  const std::string status = readFile(fixture.state() / "status.json");
  EXPECT_NE(status.find(R"("kind" : "partial")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("changedPathCount" : 2)"), std::string::npos) << status;
  // A partial scan leaves the time of the last full scan alone. The clock has moved 30 seconds
  // since then, so the hourly wait keeps running from the first tick.
  EXPECT_EQ(runtime.lastScanAt(), fixture.clock.now() - std::chrono::seconds(30));
  const auto current = service->snapshotCache()->current();
  EXPECT_EQ(current->snapshot.items.size(), 7u);  // b.txt added; the state paths were not relisted
  EXPECT_EQ(service->snapshotCache()->loads(), 0);  // every read came from the export's own writes
}

// Ownership has to be decided on whole path components after resolving "..". A bare string prefix
// test would claim "Agent2" because it begins with "Agent", and a comparison without normalising
// could misjudge paths that leave the folder and come back.
TEST(AgentProviderSnapshotService, OwnsItsStateFoldersButNotTheirNamesakes) {
  Fixture fixture;
  const AgentProviderSnapshotService service(fixture.configuration(), fixture.logger, fixture.clock);
  const std::string state = fixture.state().string();
  struct Case {
    std::string path;
    bool owned;
  };
  // The test creates none of these paths, so the answers may not depend on the files being there.
  // The served root is the parent of the state folder and is not owned itself.
  const Case cases[] = {
      {state, true},
      {state + "/", true},
      {state + "/status.json", true},
      {state + "/ProviderSnapshot/contents/x.bin", true},
      {state + "/../Agent/heartbeat.jsonl", true},
      {state + "2", false},
      {state + "2/file", false},
      {fixture.root().string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(service.isAgentOwnedPath(c.path), c.owned) << c.path;
}

TEST(AgentProviderSnapshotService, ASecondConcurrentExportIsRefused) {
  Fixture fixture;
  fs::create_directories(fixture.root());
  const std::vector<std::string> roots{fixture.root().string()};

  // The two promises fix the order between the threads: holding reports that the lock is taken,
  // and release tells the holder to let it go.
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    ProviderSnapshotAccessCoordinator::withLock([&] {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  // The exports may start only once the lock is held. Otherwise the first could finish before the
  // second begins, and neither would be refused.
  holding.get_future().wait();
  // Whichever export claims the process-wide flag first waits for the lock the holder keeps; the
  // other is refused at once, without waiting for anything.
  const auto exportWithAServiceOfItsOwn = [&] {
    // Each export gets its own service, so the refusal cannot come from a member of one shared
    // object.
    AgentProviderSnapshotService service(fixture.configuration(), fixture.logger, fixture.clock);
    return service.exportProviderSnapshot(roots, fixture.clock.now(), std::nullopt);
  };
  // std::launch::async forces real threads. A deferred task would not run until get() and would
  // never show up as ready in the polling below.
  std::future<std::optional<AgentSnapshotExport>> exports[] = {std::async(std::launch::async, exportWithAServiceOfItsOwn),
                                                               std::async(std::launch::async, exportWithAServiceOfItsOwn)};
  const auto isDone = [&](int index) { return exports[index].wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  const bool oneEnded = eventually([&] { return isDone(0) || isDone(1); });
  const int refusedIndex = isDone(0) ? 0 : 1;
  std::optional<AgentError> refused;
  // Calling get() when neither export has ended would block for good, because the holder releases
  // the lock further down. In that case refused stays empty and the assertion after the join
  // reports it.
  if (oneEnded) {
    try {
      exports[refusedIndex].get();
    } catch (const AgentError& error) {
      refused = error;
    }
  }
  // The lock is released and the thread joined before the first fatal assertion. ASSERT_TRUE
  // returns from the test on failure, and destroying a std::thread that is still joinable
  // terminates the process.
  release.set_value();
  holder.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->errorCase(), AgentError::Case::snapshotScanInProgress);
  EXPECT_STREQ(refused->what(), "Snapshot scan is already in progress");
  // Being made to wait is no failure: once the lock is free, the export that claimed the flag must
  // deliver a result.
  EXPECT_TRUE(exports[1 - refusedIndex].get().has_value());
}

// A served tree with the state folder beside it, and a runtime whose tick drives the real service.
struct JournalFixture {
  // Builds the tree that later counts rest on: root, docs, a.txt and gone.txt make four items,
  // hence four create operations in the first scan. Extra arguments go after the basic ones.
  explicit JournalFixture(std::vector<std::string> extraArguments = {}) {
    fs::create_directories(root() / "docs");
    std::ofstream(root() / "docs/a.txt") << "a";
    std::ofstream(root() / "docs/gone.txt") << "gone";
    arguments = {"--state-dir", state().string(), "--root", root().string(), "--roots-file",
                 (home / "support/roots.json").string()};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  }

  fs::path root() const { return home / "served"; }
  // Lying outside the root, the state folder adds no items to a scan, so the counts cover the
  // served files alone.
  fs::path state() const { return home / "state"; }
  fs::path journal() const { return state() / "sync-operations.jsonl"; }
  // Parses the arguments anew on each call. A test can therefore append an option and make another
  // service over the same files; services made earlier keep the configuration they were given.
  AgentConfiguration configuration() const {
    return AgentConfiguration::parse(arguments, AgentConfiguration::Defaults{home / "support", DeviceID("mac-test")});
  }

  std::shared_ptr<AgentProviderSnapshotService> service() {
    return std::make_shared<AgentProviderSnapshotService>(configuration(), logger, clock);
  }
  // The runtime holds a pointer to the fixture's clock and uses its logger, so it must not outlive
  // the fixture.
  std::unique_ptr<AgentRuntime> runtime(std::shared_ptr<AgentSnapshotService> snapshots) {
    AgentRuntimeEnvironment environment;
    environment.clock = &clock;
    environment.freeBytesProvider = [](const fs::path&) { return std::optional<std::int64_t>(50'000'000'000); };
    environment.recoveryQueue = std::make_unique<ManualSerialQueue>();
    environment.services.snapshots = std::move(snapshots);
    return std::make_unique<AgentRuntime>(configuration(), logger, std::move(environment));
  }
  // Reads what the latest tick wrote, so a tick has to run first. The result is empty if the
  // status carried no queue.
  std::optional<ProviderSnapshotSyncQueueStatus> reportedQueue() const {
    return AgentStatus::decode(readFile(state() / "status.json")).operationQueue;
  }

  TemporaryFolder home;
  std::vector<std::string> arguments;
  FakeClock clock{*dates::parseISO8601("2026-01-05T08:00:00Z"), FakeClock::Waits::advanceTheClock};
  std::vector<std::string> logged;
  AgentLogLimiter logger{60, [this](const std::string& line) { logged.push_back(line); }};
};

// Follows one full and one partial scan through the journal. A full scan with no predecessor plans
// a create for each item; the partial one must append exactly what a comparison of the complete
// documents before and after would give.
TEST(AgentProviderSnapshotService, EachWrittenScanJournalsWhatChangedSinceTheLastOne) {
  JournalFixture fixture;
  const auto runtime = fixture.runtime(fixture.service());
  runtime->tick(false, std::nullopt, false);
  const ProviderSnapshotOperationQueue queue(fixture.journal());
  const auto first = queue.readAll();
  ASSERT_EQ(first.size(), 4u);  // root, docs, a.txt, gone.txt: all created
  for (const auto& operation : first) EXPECT_EQ(operation.type, OperationType::create);

  fixture.clock.advance(std::chrono::seconds(30));
  std::ofstream(fixture.root() / "docs/new.txt") << "new";
  fs::rename(fixture.root() / "docs/a.txt", fixture.root() / "docs/renamed.txt");
  fs::remove(fixture.root() / "docs/gone.txt");
  AgentFileEventBatch batch;
  // A rename reaches the service as two changed paths, the old name and the new one. Both are in
  // the batch, so that the move can be recognised as one rename and not as a delete and a create.
  for (const char* name : {"new.txt", "a.txt", "renamed.txt", "gone.txt"})
    batch.paths.insert((fixture.root() / "docs" / name).string());
  const fs::path documents = fixture.state() / "ProviderSnapshot";
  // Has to be loaded before the tick, which replaces these documents with the new state.
  const ProviderSnapshot before = ProviderSnapshot::load(documents);
  runtime->tick(false, batch, false);

  const auto all = queue.readAll();
  // The partial scan's lines are those of a plan over the whole documents, though only the
  // patched items were planned.
  const auto lineOf = [](const ProviderSnapshotSyncOperation& operation) {
    // Reduces an operation to its sequence, type, item, name and generations, so that two plans
    // can be compared as text and a mismatch reads clearly. Other fields do not take part.
    return std::to_string(operation.sequence) + " " + std::string(rawValue(operation.type)) + " " +
           operation.itemID.rawValue() + " " + operation.name + " " + std::to_string(operation.baseGeneration.value) +
           ">" + std::to_string(operation.newGeneration.value);
  };
  // The third argument is the first sequence to hand out. With four operations already journalled,
  // the plan starts at 5, just where the partial scan must have continued.
  const auto wholePlan = ProviderSnapshotChangePlanner::plan(&before, ProviderSnapshot::load(documents),
                                                             std::int64_t(first.size()) + 1, fixture.clock.now());
  ASSERT_EQ(all.size(), first.size() + wholePlan.size());
  for (std::size_t index = 0; index < wholePlan.size(); ++index)
    EXPECT_EQ(lineOf(all[first.size() + index]), lineOf(wholePlan[index]));
  EXPECT_NE(readFile(fixture.state() / "status.json").find(R"("kind" : "partial")"), std::string::npos);
  // Sequences run from 1 without gaps across both scans: index 0 holds 1, index 4 holds 5.
  for (std::size_t index = 0; index < all.size(); ++index) EXPECT_EQ(all[index].sequence, std::int64_t(index) + 1);
  std::map<std::string, OperationType> planned;
  // Keyed by name, so the rename is found under its new name. A missing entry makes at() throw
  // below, which fails the test.
  for (std::size_t index = first.size(); index < all.size(); ++index) planned[all[index].name] = all[index].type;
  EXPECT_EQ(planned.at("gone.txt"), OperationType::delete_);
  EXPECT_EQ(planned.at("new.txt"), OperationType::create);
  EXPECT_EQ(planned.at("renamed.txt"), OperationType::rename);
  EXPECT_EQ(fixture.reportedQueue(), queue.status());
  EXPECT_EQ(fixture.reportedQueue()->lastSequence, std::int64_t(all.size()));
}

TEST(AgentProviderSnapshotService, CompactsOncePastThePolicyAndRepairsATornLastLine) {
  JournalFixture seeding;
  // The runtime and service made here are temporaries and are gone after this statement. What
  // carries over to the next service is the files on disk.
  seeding.runtime(seeding.service())->tick(false, std::nullopt, false);  // four creates
  const ProviderSnapshotOperationQueue queue(seeding.journal());
  const auto before = queue.status();

  // The same state with a tighter policy: the tick without a scan compacts.
  seeding.arguments.insert(seeding.arguments.end(), {"--journal-compaction-max-operations", "3"});
  // Made after the new option was appended, since the service takes its configuration at
  // construction. The limit of 3 is below the four pending operations, so compaction is due.
  const auto service = seeding.service();
  const auto runtime = seeding.runtime(service);
  {
    // Counts as scanned already, so the tick below goes the compaction road of a tick without export.
    const auto compacted = service->compactJournalIfNeeded(seeding.clock.now());
    ASSERT_TRUE(compacted.has_value());
    EXPECT_EQ(compacted->pendingOperationCount, 0);  // the drain is off: nothing is kept
    // The floor rises to the last sequence, here 4: operations up to and including it have been
    // dropped. The new epoch checked next marks the journal as a different one from before.
    EXPECT_EQ(compacted->floorSequence, before.lastSequence);
    EXPECT_NE(compacted->journalEpoch, before.journalEpoch);
  }
  // Taken after the compaction, to show that the two ticks below do not compact again: a further
  // compaction would change the epoch.
  const auto afterCompaction = queue.status();
  runtime->tick(false, std::nullopt, false);  // the first tick scans; nothing changed, nothing to drop
  runtime->tick(false, std::nullopt, false);  // no scan: the tick's own compaction check
  EXPECT_EQ(queue.status().journalEpoch, afterCompaction.journalEpoch);
  EXPECT_EQ(seeding.reportedQueue(), queue.status());

  // Appends the start of a record without its end or a newline, as a write cut short would leave
  // it. The next tick has no scan to do and must still repair the file.
  std::ofstream(seeding.journal(), std::ios::app) << R"({"sequence":)";
  runtime->tick(false, std::nullopt, false);
  const std::string repaired = readFile(seeding.journal());
  // A compacted journal may hold no lines, so an empty file is as good as one ending in a newline.
  // What may not remain is a partial line, since the next append would run into it.
  EXPECT_TRUE(repaired.empty() || repaired.back() == '\n');
  EXPECT_EQ(seeding.reportedQueue(), queue.status());
  // The count covers the whole test, so the repair is logged once and the earlier compaction and
  // ticks add no line naming the journal.
  EXPECT_EQ(std::count_if(seeding.logged.begin(), seeding.logged.end(),
                          [](const std::string& line) { return line.find("sync-operations.jsonl") != std::string::npos; }),
            1);
}

TEST(AgentProviderSnapshotService, CompactionKeepsWhatTheDrainHasNotDelivered) {
  struct Case {
    std::optional<std::string> checkpoint;  // absent: no checkpoint file
    std::optional<std::int64_t> floor;      // absent: the compaction fails
  };
  // Each case starts with four operations against a limit of 3. Without a checkpoint the floor is
  // 0 and all four stay, although that exceeds the limit. With 2 drained, sequences 3 and 4 stay,
  // so 4 - 2 = 2 are pending. The last checkpoint has text where a number belongs.
  const Case cases[] = {
      {std::nullopt, 0},
      {R"({"lastDrainedSequence" : 2, "schemaVersion" : 1, "lastSavedRecordNames" : []})", 2},
      {R"({"lastDrainedSequence" : "two"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, because the journal and checkpoint on disk would otherwise
    // carry over into the next one.
    JournalFixture fixture({"--enable-cloudkit-drain", "--journal-compaction-max-operations", "3"});
    if (c.checkpoint) {
      fs::create_directories(fixture.state());
      std::ofstream(fixture.state() / "cloudkit-drain-checkpoint.json") << *c.checkpoint;
    }
    const auto service = fixture.service();
    const std::vector<std::string> roots{fixture.root().string()};
    if (!c.floor) {
      // Caught by hand so that the message can be checked too: it must name the checkpoint file,
      // which tells the reader of the log what to look at. Dropping operations on a guess could
      // lose undelivered ones.
      try {
        service->exportProviderSnapshot(roots, fixture.clock.now(), std::nullopt);
        ADD_FAILURE() << "a damaged checkpoint must stop the compaction";
      } catch (const std::exception& failure) {
        EXPECT_NE(std::string(failure.what()).find("cloudkit-drain-checkpoint.json"), std::string::npos)
            << failure.what();
      }
      continue;
    }
    EXPECT_EQ(service->journalRetentionFloor(), c.floor);
    const auto exported = service->exportProviderSnapshot(roots, fixture.clock.now(), std::nullopt);
    ASSERT_TRUE(exported && exported->operationQueue);
    EXPECT_EQ(exported->operationQueue->pendingOperationCount, 4 - *c.floor);
    EXPECT_EQ(exported->operationQueue->floorSequence, *c.floor);
  }
}

TEST(AgentProviderSnapshotService, CountsOnlyTheCachedCopiesThatExist) {
  JournalFixture fixture({"--provider-snapshot-materialize-content"});
  const auto exported = fixture.service()->exportProviderSnapshot({fixture.root().string()}, fixture.clock.now(),
                                                                   std::nullopt);
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->status.cachedFileCount, 2);  // a.txt and gone.txt
  // Another service instance reads the snapshot back from the documents the first one wrote. It is
  // copied into a local value, so it stays valid after that service is gone.
  const ProviderSnapshot snapshot = fixture.service()->snapshotCache()->current()->snapshot;
  const fs::path folder = fixture.state() / "ProviderSnapshot";
  // The snapshot still lists its copies after this, so a count of 0 shows that the figure comes
  // from the disk and not from the recorded paths.
  fs::remove_all(folder / "contents");
  EXPECT_EQ(AgentProviderSnapshotService::cachedFileCount(snapshot, folder), 0);

  // A copy counts where its path points, of whatever form; what is no file there does not count.
  const auto file = std::find_if(snapshot.items.begin(), snapshot.items.end(),
                                 [](const ProviderItemSnapshot& item) { return item.kind == ItemKind::file; });
  // A real file item serves as the template, so the items built below differ in their content path
  // alone.
  ASSERT_NE(file, snapshot.items.end());
  ProviderSnapshot odd = snapshot;
  odd.items.clear();
  // Of these eight, four count. The absent file does not, nor do "contents/" and "contents/..",
  // which are folders. Joining an absolute path with std::filesystem discards the folder in front,
  // so the expected total also requires that a host's own /etc/hostname is not counted.
  for (const char* path : {"contents/present.bin", "contents/absent.bin", "contents/sub/deep.bin", "contents/",
                           "contents/..", "contents/./present.bin", "elsewhere/x.bin", "/etc/hostname"}) {
    ProviderItemSnapshot item = *file;
    item.cachedContentPath = path;
    odd.items.push_back(std::move(item));
  }
  // Also brings back the contents folder that was removed above.
  for (const char* path : {"contents/present.bin", "contents/sub/deep.bin", "elsewhere/x.bin"}) {
    fs::create_directories((folder / path).parent_path());
    std::ofstream(folder / path) << "copy";
  }
  EXPECT_EQ(AgentProviderSnapshotService::cachedFileCount(odd, folder), 4);  // present twice, deep, elsewhere
}

// The idle tick reads the status every time: the walk over every file item happens once per
// snapshot and state of the contents folder, not once per read.
TEST(AgentProviderSnapshotService, RemembersTheCachedCopyCountWhileNothingChanges) {
  JournalFixture fixture({"--provider-snapshot-materialize-content"});
  const auto service = fixture.service();
  ASSERT_TRUE(service->exportProviderSnapshot({fixture.root().string()}, fixture.clock.now(), std::nullopt));
  const fs::path contents = fixture.state() / "ProviderSnapshot" / "contents";
  const auto ageContentsFolder = [&] {
    // Uses the system's time and not the fake clock, because the file system stamps folders with
    // real time. A minute back is enough for the folder to count as settled.
    const timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, contents.c_str(), times, 0), 0);
  };
  // Without this the folder would still be fresh from the export, and the second step would count
  // again instead of using the remembered figure.
  ageContentsFolder();

  // The steps build on one another and must keep their order; censusesSoFar is a running total,
  // not the count of one step.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::int64_t cachedFiles;
    std::uint64_t censusesSoFar;
  };
  // Removing a copy changes the folder's modification time, which forces count 2. While the folder
  // is that fresh, each read counts again, giving 3. Ageing it changes the time once more, giving
  // 4, and only then is the figure remembered. The last export restores the missing copy and
  // brings a new snapshot, so 2 files and count 5; exporting adds no census itself.
  const Step steps[] = {
      {"first read counts", [] {}, 2, 1},
      {"nothing changed", [] {}, 2, 1},
      {"a copy removed just now", [&] { fs::remove(fs::directory_iterator(contents)->path()); }, 1, 2},
      {"a fresh folder is not trusted", [] {}, 1, 3},
      {"the folder settled", ageContentsFolder, 1, 4},
      {"settled and unchanged", [] {}, 1, 4},
      {"a new snapshot", [&] { service->exportProviderSnapshot({fixture.root().string()}, fixture.clock.now(), std::nullopt); ageContentsFolder(); }, 2, 5},
  };
  for (const auto& step : steps) {
    step.change();
    const auto status = service->currentProviderSnapshot();
    ASSERT_TRUE(status.has_value()) << step.what;
    EXPECT_EQ(status->cachedFileCount, step.cachedFiles) << step.what;
    EXPECT_EQ(service->copyCensusCount(), step.censusesSoFar) << step.what;
  }
}

// What an idle tick reports must be what a fresh look at the files finds, though after an export
// it neither walks the snapshot's items nor counts the journal from its start again.
TEST(AgentProviderSnapshotService, IdleTicksReportFreshFiguresWithoutWalkingItemsOrTheWholeJournal) {
  JournalFixture fixture;
  const auto service = fixture.service();
  const auto runtime = fixture.runtime(service);
  runtime->tick(false, std::nullopt, false);
  // The baseline for the end of the test: whatever the first scan needed to count the journal from
  // its start, the later ticks may add nothing to it.
  const auto journalCountsAfterFirstScan = service->wholeJournalCounts();
  EXPECT_GT(journalCountsAfterFirstScan, 0u) << "the service's status reads go through its tally";
  // A contents folder changed within the last two seconds is never trusted; this one is older.
  const fs::path contents = fixture.state() / "ProviderSnapshot" / "contents";
  const timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, contents.c_str(), times, 0), 0);

  fixture.clock.advance(std::chrono::seconds(30));
  std::ofstream(fixture.root() / "docs/new.txt") << "new";
  AgentFileEventBatch batch;
  batch.paths.insert((fixture.root() / "docs/new.txt").string());
  runtime->tick(false, batch, false);
  // The clock moves 120 seconds in total from the first scan, well within the hourly wait, so none
  // of these three ticks scans. Repeating them shows that the figures stay right and the counters
  // stay still.
  for (int tick = 0; tick < 3; ++tick) {
    fixture.clock.advance(std::chrono::seconds(30));
    runtime->tick(false, std::nullopt, false);
    const auto reported = AgentStatus::decode(readFile(fixture.state() / "status.json"));
    ASSERT_TRUE(reported.operationQueue && reported.providerSnapshot);
    EXPECT_EQ(reported.operationQueue->pendingOperationCount, 5) << "four creates, then one more";
    // A queue object made on the spot works from the file alone, so a running tally in the service
    // that had drifted would show here.
    EXPECT_EQ(reported.operationQueue, ProviderSnapshotOperationQueue(fixture.journal()).status());
    EXPECT_EQ(reported.providerSnapshot->itemCount, 5);
  }
  EXPECT_EQ(service->copyCensusCount(), 0u);
  EXPECT_EQ(service->wholeJournalCounts(), journalCountsAfterFirstScan);
}

TEST(AgentProviderSnapshotService, SkippedItemsAreLoggedOnlyWhenTheyChange) {
  ProviderSnapshot snapshot;
  snapshot.skippedItems = std::vector<ProviderSnapshotSkippedItem>{
      {RootID("root-1"), "a/link", ProviderSnapshotSkippedItem::Reason::symbolicLink, std::nullopt},
      {RootID("root-1"), "b/secret", ProviderSnapshotSkippedItem::Reason::unreadableAttributes, "POSIX 13"},
      {RootID("root-1"), "c/other", ProviderSnapshotSkippedItem::Reason::symbolicLink, std::nullopt},
  };
  // The limit of 2 shortens just the list of paths: the totals by reason still cover all three
  // items, and the third becomes "(+1 more)". A detail such as "POSIX 13" follows its reason after
  // a colon when there is one.
  EXPECT_EQ(AgentProviderSnapshotService::skippedItemsLogMessage(snapshot, nullptr, 2),
            "snapshot skipped 3 items (symbolicLink=2 unreadableAttributes=1): a/link [symbolicLink], "
            "b/secret [unreadableAttributes: POSIX 13] (+1 more)");
  // The second argument is the previous snapshot. The same skipped items as before give no
  // message, so repeated scans do not fill the log.
  EXPECT_EQ(AgentProviderSnapshotService::skippedItemsLogMessage(snapshot, &snapshot, 10), std::nullopt);
  EXPECT_EQ(AgentProviderSnapshotService::skippedItemsLogMessage(ProviderSnapshot{}, nullptr, 10), std::nullopt);
}

// A served root counts as available only while its folder opens for reading: one away, or there
// but unreadable (every call of the phone on it fails), keeps its record in the document and is
// unavailable all the same.
TEST(AgentProviderSnapshotService, OnlyFoldersThatOpenForReadingAreAvailable) {
  TemporaryFolder home;
  // The folder called away is never created, though it gets a record below like the other two.
  const fs::path readable = home / "readable", locked = home / "locked", away = home / "away";
  // Exists and can be read but has no record in the snapshot. It must come out as unavailable, so
  // a folder that opens is not enough without a record.
  const fs::path unscanned = home / "unscanned";
  for (const auto& folder : {readable, locked, unscanned}) fs::create_directories(folder);
  ProviderSnapshot snapshot;
  for (const auto& folder : {readable, locked, away}) {
    // Derives the ID from the path, which is what lets the summary match the paths it is given
    // with the recorded roots.
    const RootID rootID = ProviderItemIdentity::rootID(folder.string());
    snapshot.roots.push_back({rootID, ProviderItemIdentity::rootItemID(rootID), folder.filename().string()});
  }
  ::chmod(home.path().c_str(), 0755);  // so that the unprivileged identity below reaches the folders
  ::chmod(locked.c_str(), 0);
  // Joins the folder names with a space after each, so the comparison covers their order as well,
  // which is the order of the paths passed in.
  const auto names = [](const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) text += fs::path(path).filename().string() + " ";
    return text;
  };
  // A superuser can open a folder of mode 0, and the locked one would then pass as available.
  // Running without privileges makes the mode count whoever runs the tests.
  const FolderScanSummary summary = withoutFileSystemPrivileges([&] {
    return AgentProviderSnapshotService::summary(
        snapshot, {readable.string(), locked.string(), away.string(), unscanned.string()},
        *dates::parseISO8601("2026-01-05T08:00:00Z"));
  });
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(names(summary.availableRoots), "readable ");
  EXPECT_EQ(names(summary.unavailableRoots), "locked away unscanned ");
}

}  // namespace agent_provider_snapshot_service_test
}  // namespace kestrova::testing
