#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "IndexTestSupport.h"
#include "agent/index/AgentIndexRuntime.h"
#include "support/Eventually.h"
#include "support/FullDiskSQLite.h"
#include "agent/index/AgentIndexWakeCatchUp.h"
#include "agent/common/AgentWakeup.h"
#include "agent/monitors/SelectedRootFileEventMonitor.h"
#include "support/LoweredWatchLimit.h"
#include "core/snapshot/ProviderSnapshotJournalMetadata.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace agent_index_runtime_test {

using namespace std::chrono_literals;
using indextest::ScratchFolder;

class IndexRuntime : public ::testing::Test {
 protected:
  IndexRuntime() {
    root_ = scratch_.folder("R");
    indextest::makeTree(root_, {"a/", "a/b/", "a/x.txt"});
  }
  ~IndexRuntime() override {
    if (runtime_) {
      runtime_->stop();
      runtime_->waitForQueuedWork();
    }
  }

  AgentIndexRuntime::Settings settings(std::optional<std::int64_t> legacyMaxDepth = std::nullopt) {
    return AgentIndexRuntime::Settings{
        .stateDirectory = scratch_ / "Agent",
        .roots = {root_},
        .exclusions = IndexExclusions::standard(),
        .legacyFiles = {scratch_ / "ProviderSnapshot", scratch_ / "item-identities.json",
                        scratch_ / "sync-operations.jsonl"},
        .legacyMaxDepth = legacyMaxDepth,
    };
  }

  void make(std::optional<std::int64_t> legacyMaxDepth = std::nullopt) {
    runtime_ = AgentIndexRuntime::make(
        settings(legacyMaxDepth),
        [this](const std::string& line, std::string_view) {
          std::lock_guard guard(lock_);
          lines_.push_back(line);
        },
        AgentIndexRuntime::Environment{&clock_, 0ms, beforeStreamStart_, streamStarted_});
  }

  // A legacy snapshot of the root and folder a, and three journal lines long past retention.
  void writeLegacyFiles() {
    const IndexRootContext root = IndexRootContext::make(root_, 0);
    const auto item = [&](const std::string& id, std::optional<ItemID> parent, const std::string& name) {
      return ProviderItemSnapshot{.itemID = ItemID(id),
                                  .parentID = std::move(parent),
                                  .rootID = root.rootID,
                                  .name = name,
                                  .kind = ItemKind::folder,
                                  .size = 0,
                                  .modifiedAt = dates::fromWholeSeconds(1'690'000'000),
                                  .contentHash = std::nullopt,
                                  .cachedContentPath = std::nullopt,
                                  .generation = SyncGeneration(1),
                                  .deletedAt = std::nullopt,
                                  .syncState = SyncState::synced};
    };
    ProviderSnapshot snapshot;
    snapshot.generatedAt = dates::fromWholeSeconds(1'690'000'000);
    snapshot.roots = {ProviderRootSnapshot{root.rootID, root.rootItemID, "R"}};
    snapshot.items = {item(root.rootItemID.rawValue(), std::nullopt, "R"), item("item-a", root.rootItemID, "a")};
    snapshot.write(scratch_ / "ProviderSnapshot");

    std::vector<ProviderSnapshotSyncOperation> operations;
    for (std::int64_t sequence = 1; sequence <= 3; ++sequence) {
      operations.push_back(ProviderSnapshotSyncOperation{.sequence = sequence,
                                                         .itemID = ItemID("item-a"),
                                                         .rootID = root.rootID,
                                                         .parentID = root.rootItemID,
                                                         .name = "a",
                                                         .kind = ItemKind::folder,
                                                         .type = OperationType::modify,
                                                         .baseGeneration = SyncGeneration(1),
                                                         .newGeneration = SyncGeneration(1),
                                                         .previousContentHash = std::nullopt,
                                                         .contentHash = std::nullopt,
                                                         .size = 0,
                                                         .modifiedAt = dates::fromWholeSeconds(1'690'000'000),
                                                         .createdAt = dates::fromWholeSeconds(1'690'000'000)});
    }
    ProviderSnapshotOperationQueue(scratch_ / "sync-operations.jsonl").appendOperations(operations);
  }

  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  std::vector<std::string> linesStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  // Whether the index holds the file at `relative` (a path below the root).
  bool indexHolds(const std::filesystem::path& relative) {
    const auto index = runtime_->index();
    std::lock_guard guard(index->lock());
    std::int64_t rowID = index->roots().at(0).rowID;
    for (const auto& name : relative) {
      const auto found = index->child(rowID, name.string());
      if (!found) return false;
      rowID = found->rowID;
    }
    return true;
  }

  ScratchFolder scratch_;
  FakeClock clock_;
  std::function<void()> beforeStreamStart_;  // given to the runtime made next
  std::function<void(IndexFileEventStream&)> streamStarted_;  // likewise
  std::filesystem::path root_;
  std::shared_ptr<AgentIndexRuntime> runtime_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(IndexRuntime, SeedsThenCrawlsVerifiesAndAppliesRetentionInOneRun) {
  writeLegacyFiles();
  // A stream the system refuses: the crawl and a verification run anyway.
  beforeStreamStart_ = [] { throw std::runtime_error("refused by the test"); };
  make(1);  // the legacy scan listed the root only
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("index: seeded from the legacy snapshot (IndexSeedReport(seededItems: 1, "
                                     "listedFolders: 1, unlistedFolders: 1, importedRecords: 3,"))
      << lines()[0];

  runtime_->start();
  runtime_->waitForQueuedWork();

  const auto logged = lines();
  ASSERT_EQ(logged.size(), 5u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[1], "index: event stream did not start (refused by the test); the crawl and verification still run");
  EXPECT_EQ(logged[2], "index: crawl listed 2 folders in 0 s");  // a and a/b
  EXPECT_TRUE(logged[3].starts_with("index: verification crawl done (IndexBatchReport(")) << logged[3];
  EXPECT_EQ(logged[4], "index: retention removed 3 journal records");
  EXPECT_FALSE(runtime_->isStreaming());
  EXPECT_EQ(runtime_->index()->status().state, V3IndexState::ready);
}

// A stream the platform refuses for a while: no try while the root does not open, then the next
// tick tries again, and each later try waits twice as long as the one before (from a second up to
// a minute); once it runs, a verification brings what changed while none ran, and the stream what
// changes later.
TEST_F(IndexRuntime, AStreamThatDidNotStartIsTriedAgainUntilItRunsThenWhatChangedMeanwhileIsVerified) {
  std::atomic<bool> refused{true};
  std::atomic<int> tries{0};
  beforeStreamStart_ = [&] {
    ++tries;
    if (refused) throw std::runtime_error("refused by the test");
  };
  make();
  runtime_->start();
  runtime_->waitForQueuedWork();
  ASSERT_EQ(tries, 1);
  ASSERT_FALSE(runtime_->isStreaming());
  const auto tick = [&] {
    runtime_->tick();
    runtime_->waitForQueuedWork();
  };

  const auto away = scratch_ / "R-away";
  std::filesystem::rename(root_, away);
  tick();
  EXPECT_EQ(tries, 1) << "tried while the root did not open";
  std::filesystem::rename(away, root_);
  tick();
  ASSERT_EQ(tries, 2) << "the tick after the failed start did not try again";

  for (const int wait : {1, 2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE("a wait of " + std::to_string(wait) + " s");
    const int before = tries;
    clock_.advance(std::chrono::seconds(wait) - 1ms);
    tick();
    EXPECT_EQ(tries, before) << "tried before the wait had passed";
    clock_.advance(1ms);
    tick();
    EXPECT_EQ(tries, before + 1);
    EXPECT_FALSE(runtime_->isStreaming());
  }
  EXPECT_EQ(linesStartingWith("index: event stream did not start (refused by the test); trying again in 60 s").size(),
            3u)
      << ::testing::PrintToString(lines());

  // Each start the index cannot resume leaves a verification owed, failed or not: this tick's run
  // pays the last failure's, before the file is written.
  tick();
  indextest::writeFile(root_ / "a" / "meanwhile.txt", "m");
  tick();
  ASSERT_FALSE(indexHolds("a/meanwhile.txt"));

  refused = false;
  clock_.advance(60s);
  tick();
  EXPECT_EQ(tries, 11);
  ASSERT_TRUE(runtime_->isStreaming());
  EXPECT_EQ(linesStartingWith("index: event stream started again; verifying what changed meanwhile").size(), 1u);
  EXPECT_TRUE(indexHolds("a/meanwhile.txt"));

  indextest::writeFile(root_ / "a" / "later.txt", "l");
  EXPECT_TRUE(testing::eventually([&] { return indexHolds("a/later.txt"); }));
  clock_.advance(60s);
  tick();
  EXPECT_EQ(tries, 11) << "tried again while the stream ran";
}

// The platform's stream may end by itself (its kernel queue failed): no event comes after that.
TEST_F(IndexRuntime, AStreamThatEndedIsStartedAgainAtTheNextTickAndWhatChangedMeanwhileIsVerified) {
  std::atomic<IndexFileEventStream*> started{nullptr};
  std::atomic<int> starts{0};
  streamStarted_ = [&](IndexFileEventStream& stream) {
    started = &stream;
    ++starts;
  };
  make();
  runtime_->start();
  runtime_->tick();
  runtime_->waitForQueuedWork();
  ASSERT_TRUE(runtime_->isStreaming());
  ASSERT_EQ(starts, 1);

  started.load()->stop();
  EXPECT_FALSE(runtime_->isStreaming()) << "a stream that ended was told as running";
  indextest::writeFile(root_ / "a" / "meanwhile.txt", "m");
  runtime_->tick();
  runtime_->waitForQueuedWork();
  EXPECT_EQ(starts, 2) << "the tick did not start the stream again";
  EXPECT_TRUE(runtime_->isStreaming());
  EXPECT_EQ(linesStartingWith("index: event stream ended; starting it again").size(), 1u);
  EXPECT_TRUE(indexHolds("a/meanwhile.txt")) << "what changed while no stream ran was not verified";

  indextest::writeFile(root_ / "a" / "later.txt", "l");
  EXPECT_TRUE(testing::eventually([&] { return indexHolds("a/later.txt"); }));
}

TEST_F(IndexRuntime, TheTickAsksForVerificationOnceADayHasPassed) {
  make();
  runtime_->start();
  runtime_->tick();
  runtime_->waitForQueuedWork();
  ASSERT_EQ(linesStartingWith("index: crawl listed").size(), 1u);
  // A first verification, so its age counts from now.
  {
    auto index = runtime_->index();
    index->write([&] { index->writer().setMeta("verification_needed", "1"); });
  }
  runtime_->tick();
  runtime_->waitForQueuedWork();
  ASSERT_EQ(linesStartingWith("index: verification crawl done").size(), 1u);

  clock_.advance(23h);
  runtime_->tick();
  runtime_->waitForQueuedWork();
  EXPECT_EQ(linesStartingWith("index: verification crawl done").size(), 1u);

  clock_.advance(1h);
  runtime_->tick();
  runtime_->waitForQueuedWork();
  EXPECT_EQ(linesStartingWith("index: verification crawl done").size(), 2u);
  EXPECT_TRUE(linesStartingWith("index: background work failed").empty());
}

TEST_F(IndexRuntime, AFailedEventBatchIsMadeGoodByAVerificationCrawl) {
  make();
  runtime_->start();
  runtime_->waitForQueuedWork();
  ASSERT_TRUE(runtime_->isStreaming());
  const auto index = runtime_->index();
  const auto verifications = linesStartingWith("index: verification crawl done").size();
  const std::int64_t before = index->highWater();

  // The batch carrying the new file fails (as on a full disk), then the disk recovers.
  index->write([&] { index->writer().execute("ALTER TABLE items RENAME TO items_gone"); });
  indextest::writeFile(root_ / "a" / "lost.txt", "n");
  // The batch arrives on the stream's own thread.
  ASSERT_TRUE(testing::eventually([&] { return !linesStartingWith("index: event batch failed").empty(); }));
  runtime_->waitForQueuedWork();
  index->write([&] { index->writer().execute("ALTER TABLE items_gone RENAME TO items"); });

  runtime_->tick();  // not a day later: only the failed batch can have asked for this crawl
  runtime_->waitForQueuedWork();
  EXPECT_EQ(linesStartingWith("index: verification crawl done").size(), verifications + 1);
  const auto changes = index->changes(V3ChangesRequest{V3Anchor(index->epoch(), before), 100}, 1 << 20).changes;
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].item->name, "lost.txt");
}

// On a full disk the batch that cannot be written is reported in the index's status until the disk
// has room again and a crawl has the index in line with it.
TEST_F(IndexRuntime, OnAFullDiskTheFailureIsReportedUntilACrawlCatchesUp) {
  testing::FullDiskSQLite disk;
  make();
  runtime_->start();
  runtime_->waitForQueuedWork();
  ASSERT_TRUE(runtime_->isStreaming());
  EXPECT_EQ(runtime_->lastFailure(), std::nullopt);

  disk.setFull(true);
  indextest::writeFile(root_ / "a" / "new.txt", "n");
  ASSERT_TRUE(testing::eventually([&] { return runtime_->lastFailure().has_value(); }));
  EXPECT_NE(runtime_->lastFailure()->find("full"), std::string::npos) << *runtime_->lastFailure();
  runtime_->tick();  // still full: the crawl it asked for fails as well, and the failure stays
  runtime_->waitForQueuedWork();
  EXPECT_TRUE(runtime_->lastFailure().has_value());
  EXPECT_GT(disk.takeRefusedWrites(), 0);

  // A later batch of the same write (its close, say) may still fail and start a run that is under
  // way when the disk frees: that run takes the next tick's turn and fails too, and the tick after
  // it catches up, as the agent's next heartbeat would.
  disk.setFull(false);
  int ticks = 0;
  EXPECT_TRUE(testing::eventually([&] {
    ++ticks;
    runtime_->tick();
    runtime_->waitForQueuedWork();
    return !runtime_->lastFailure();
  })) << runtime_->lastFailure().value_or("");
  // Only a run begun while the disk was full can fail, and one runs at a time.
  EXPECT_LE(ticks, 2);
  {
    const auto index = runtime_->index();
    std::lock_guard guard(index->lock());
    const auto folder = index->child(index->roots().at(0).rowID, "a");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(index->child(folder->rowID, "new.txt"));
  }
  // The log was folded into the file and cut back once the disk allowed it.
  EXPECT_LE(std::filesystem::file_size(scratch_ / "Agent" / "index.sqlite-wal"),
            static_cast<std::uintmax_t>(IndexDatabase::logSizeLimitBytes));
  // Its connections use the full disk's file layer: they close before it goes.
  runtime_->stop();
  runtime_.reset();
}

TEST_F(IndexRuntime, ShortOfWatchesItVerifiesEveryTickAndCountsTheWatchesOfBothStreams) {
  if (!testing::inLoweredWatchLimit(30)) return testing::runAgainInLoweredWatchLimit();
  for (int folder = 0; folder < 20; ++folder) std::filesystem::create_directories(root_ / ("f" + std::to_string(folder)));
  // 23 folders (R, a, a/b, f0..f19). The snapshot's monitor takes its 23 watches first, as in the
  // agent, which leaves the index's stream 7.
  AgentWakeup wakeup(clock_);
  SelectedRootFileEventMonitor snapshotMonitor({root_.string()}, 0, AgentFileEventSink::forwardingTo(wakeup));
  snapshotMonitor.start();
  make();
  runtime_->start();
  runtime_->tick();
  runtime_->waitForQueuedWork();

  const std::string expected =
      "inotify watch limit reached: 46 folder watches needed by 2 file-event streams, 30 held; verifying the index "
      "by crawls until fs.inotify.max_user_watches is raised";
  EXPECT_EQ(runtime_->watchLimitMessage(), expected);
  EXPECT_EQ(snapshotMonitor.watchLimitMessage(), std::nullopt);  // it holds every watch it needs
  EXPECT_FALSE(linesStartingWith("index: " + expected).empty()) << ::testing::PrintToString(lines());

  // Most of these land in folders the index's stream does not watch.
  const auto index = runtime_->index();
  const std::int64_t before = index->highWater();
  for (int folder = 0; folder < 20; ++folder) indextest::writeFile(root_ / ("f" + std::to_string(folder)) / "new.txt", "n");
  runtime_->tick();  // the daily verification is not due: only the shortfall asks for this crawl
  runtime_->waitForQueuedWork();
  int newFiles = 0;
  for (const auto& change : index->changes(V3ChangesRequest{V3Anchor(index->epoch(), before), 1000}, 1 << 20).changes) {
    newFiles += change.item && change.item->name == "new.txt";
  }
  EXPECT_EQ(newFiles, 20);
}

TEST_F(IndexRuntime, WakeCatchUpAppliesBufferedEvents) {
  make();
  runtime_->start();
  runtime_->waitForQueuedWork();
  ASSERT_TRUE(runtime_->isStreaming());
  const auto index = runtime_->index();
  const std::int64_t before = index->highWater();

  indextest::writeFile(root_ / "a" / "new.txt", "n");
  runtime_->handleWake();
  runtime_->waitForQueuedWork();

  const auto changes = index->changes(V3ChangesRequest{V3Anchor(index->epoch(), before), 100}, 1 << 20).changes;
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].item->name, "new.txt");
  EXPECT_TRUE(linesStartingWith("index: event batch failed").empty());
  EXPECT_TRUE(linesStartingWith("index: wake catch-up failed").empty());
}

// The count of finished work by which the agent gives memory back moves once for each run that
// changed the index, and never for a run that found nothing to do.
TEST_F(IndexRuntime, CountsEachRunOfWorkThatChangedTheIndexOnceItHasEnded) {
  make();
  EXPECT_EQ(runtime_->work().ended, 0u);
  runtime_->start();
  runtime_->waitForQueuedWork();
  ASSERT_EQ(linesStartingWith("index: crawl listed").size(), 1u);
  EXPECT_EQ(runtime_->work().ended, 1u);
  EXPECT_FALSE(runtime_->work().running);

  runtime_->tick();  // nothing to crawl, verify or cut
  runtime_->waitForQueuedWork();
  EXPECT_EQ(runtime_->work().ended, 1u);

  indextest::writeFile(root_ / "a" / "new.txt", "n");
  runtime_->handleWake();  // its catch-up applies what the stream holds
  runtime_->waitForQueuedWork();
  const std::uint64_t afterBatches = runtime_->work().ended;  // the file's events may come in more than one batch
  EXPECT_GT(afterBatches, 1u);

  // Past the journal's age limit (and a day, so a verification runs too): one run, counted once.
  clock_.advance(15 * 24h);
  runtime_->tick();
  runtime_->waitForQueuedWork();
  ASSERT_EQ(linesStartingWith("index: retention removed").size(), 1u);
  EXPECT_EQ(runtime_->work().ended, afterBatches + 1);
  EXPECT_FALSE(runtime_->work().running);
  EXPECT_TRUE(linesStartingWith("index: background work failed").empty());
}

TEST_F(IndexRuntime, StopIsFinal) {
  make();
  runtime_->stop();
  runtime_->start();
  runtime_->tick();
  runtime_->handleWake();
  runtime_->waitForQueuedWork();
  EXPECT_FALSE(runtime_->isStreaming());
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(runtime_->index()->status().listedFolderCount, 0);
}

TEST_F(IndexRuntime, AnIndexThatCannotBeOpenedFailsTheBuild) {
  indextest::writeFile(scratch_ / "Agent", "a file where the state folder belongs");
  EXPECT_ANY_THROW(make());
}

// The wake check on its own, over an index with one stored event history.
TEST(IndexWakeCatchUp, VerifiesAfterAReplacedHistoryOrADayWithoutVerification) {
  struct Case {
    const char* name;
    const char* storedUUID;
    std::optional<std::chrono::hours> sinceLastVerification;  // none: never verified
    bool verificationNeeded;
    std::optional<std::uint64_t> sinceEventID;
  };
  const Case cases[] = {
      {"unchanged, verified 23 h ago", "U1", 23h, false, 40},
      {"unchanged, verified 24 h ago", "U1", 24h, true, 40},
      {"unchanged, never verified", "U1", std::nullopt, false, 40},
      {"history replaced while asleep", "U0", 1h, true, std::nullopt},
  };
  for (const Case& c : cases) {
    indextest::IndexedTree tree({"a/"});
    SQLiteItemIndex& index = tree.index();
    IndexEventApplier applier(index, tree.reconciler());
    const std::string volume = index.roots().front().volumeKey;
    index.write([&] {
      index.writer().setMeta("fsevents_uuid." + volume, c.storedUUID);
      index.writer().setMeta("fsevents_last_id." + volume, "40");
      if (c.sinceLastVerification) {
        const Date last = tree.clock().now() - *c.sinceLastVerification;
        index.writer().setMeta("verification_last_at", std::to_string(dates::wholeSecondsSince1970(last)));
      }
    });

    const auto result = AgentIndexWakeCatchUp::run(applier, tree.crawler(), index, nullptr,
                                                   [](const std::string&, std::uint64_t) { return std::string("U1"); });
    EXPECT_EQ(result, (AgentIndexWakeCatchUp::Result{c.sinceEventID, c.verificationNeeded})) << c.name;
  }
}

}  // namespace agent_index_runtime_test
}  // namespace kestrova
