#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/index/AgentIndexRuntime.h"
#include "agent/runtime/AgentIndexRuntimeStarter.h"
#include "agent/index/IndexDamage.h"
#include "core/v3/V3Error.h"
#include "platform/sqlite/SQLiteError.h"
#include "agent/common/AgentLogLimiter.h"
#include "support/Eventually.h"
#include "support/FullDiskSQLite.h"
#include "support/TemporaryFolder.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace agent_index_runtime_starter_test {

using namespace std::chrono_literals;

class RecordingServer final : public AgentIndexAttachment {
 public:
  void setItemIndex(std::shared_ptr<AgentItemIndex> index) override {
    calls += 1;
    current = std::move(index);
  }
  int calls = 0;
  std::shared_ptr<AgentItemIndex> current;
};

class IndexRuntimeStart : public ::testing::Test {
 protected:
  IndexRuntimeStart()
      : logger_(60, [this](const std::string& line) {
          std::lock_guard guard(lock_);
          lines_.push_back(line);
        }) {
    std::filesystem::create_directories(folder_ / "A");
    std::filesystem::create_directories(folder_ / "B");
  }
  ~IndexRuntimeStart() override { starter_.reset(); }

  // `eventLatency`: how long each runtime's stream gathers events before it delivers them.
  void makeStarter(bool enabled = true, std::function<void(const std::filesystem::path&)> lookAtRootAgain = {},
                   std::chrono::microseconds eventLatency = 0ms) {
    AgentIndexRuntimeStarter::Options options{
        .lazyIndexEnabled = enabled,
        .stateDirectory = folder_ / "Agent",
        .excludedNames = {},
        .allowedNames = {},
        .legacyMaxDepth = std::nullopt,
        .legacyFiles = {folder_ / "ProviderSnapshot", folder_ / "item-identities.json", folder_ / "sync-operations.jsonl"},
        .lookAtRootAgain = std::move(lookAtRootAgain),
    };
    starter_ = std::make_unique<AgentIndexRuntimeStarter>(
        options, logger_, clock_,
        [this, eventLatency](AgentIndexRuntime::Settings settings, AgentIndexRuntime::Log log) {
          // The runtime it replaces must already be stopped: both use the same database file.
          if (built_.size() > 0 && built_.back()) {
            EXPECT_FALSE(built_.back()->isStreaming());
          }
          auto runtime = AgentIndexRuntime::make(std::move(settings), std::move(log),
                                                 AgentIndexRuntime::Environment{&clock_, eventLatency});
          built_.push_back(runtime);
          return runtime;
        });
  }

  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  std::filesystem::path A() const { return folder_ / "A"; }
  std::filesystem::path B() const { return folder_ / "B"; }

  testing::TemporaryFolder folder_;
  FakeClock clock_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  AgentLogLimiter logger_;
  RecordingServer server_;
  std::vector<std::shared_ptr<AgentIndexRuntime>> built_;
  std::unique_ptr<AgentIndexRuntimeStarter> starter_;
};

TEST_F(IndexRuntimeStart, AnIndexThatCannotStartItsThreadsSaysSoAndIsTriedAgainAtEveryTick) {
  int refusals = 2;
  AgentIndexRuntimeStarter::Options options{
      .lazyIndexEnabled = true,
      .stateDirectory = folder_ / "Agent",
      .excludedNames = {},
      .allowedNames = {},
      .legacyMaxDepth = std::nullopt,
      .legacyFiles = {folder_ / "ProviderSnapshot", folder_ / "item-identities.json", folder_ / "sync-operations.jsonl"},
  };
  starter_ = std::make_unique<AgentIndexRuntimeStarter>(
      options, logger_, clock_, [&](AgentIndexRuntime::Settings settings, AgentIndexRuntime::Log log) {
        // As std::thread reports a process at its thread limit.
        if (refusals-- > 0) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
        }
        auto runtime = AgentIndexRuntime::make(std::move(settings), std::move(log),
                                               AgentIndexRuntime::Environment{&clock_, 0ms});
        built_.push_back(runtime);
        return runtime;
      });
  const auto answersUnavailable = [&] {
    try {
      server_.current->hello();
    } catch (const V3Error& error) {
      return error.code == V3ErrorCode::rootUnavailable;
    }
    return false;
  };

  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_NE(server_.current, nullptr) << "the V3 routes stay served: never a 404 as if there were no folders";
  EXPECT_TRUE(answersUnavailable());
  ASSERT_TRUE(starter_->failure().has_value());
  EXPECT_NE(starter_->failure()->find("thread"), std::string::npos) << *starter_->failure();
  const auto logged = lines();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
    return line.find("index: cannot start the index's threads, trying again: thread") != std::string::npos;
  }));

  starter_->tick();  // still out of threads
  EXPECT_TRUE(built_.empty());
  EXPECT_TRUE(answersUnavailable());
  starter_->tick();  // threads again
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_EQ(server_.current, built_.front()->index());
  EXPECT_FALSE(starter_->failure().has_value());
  starter_->tick();
  EXPECT_EQ(built_.size(), 1u) << "built once";
}

TEST_F(IndexRuntimeStart, RebuildsOnlyWhenTheRootsChange) {
  makeStarter();
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_EQ(server_.current, built_[0]->index());
  EXPECT_TRUE(built_[0]->isStreaming());

  starter_->ensureIndexRuntime({A(), B()}, &server_);  // unchanged: nothing at all
  EXPECT_EQ(built_.size(), 1u);
  EXPECT_EQ(server_.calls, 1);

  starter_->ensureIndexRuntime({B(), A()}, &server_);  // the order counts
  ASSERT_EQ(built_.size(), 2u);
  EXPECT_FALSE(built_[0]->isStreaming());

  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_EQ(built_.size(), 3u);
  EXPECT_EQ(server_.current, built_[2]->index());
  EXPECT_EQ(starter_->current(), built_[2]);
  std::vector<std::string> startLines;
  for (const auto& line : lines()) {
    if (line.find("index: lazy enumeration on") != std::string::npos) startLines.push_back(line);
  }
  ASSERT_EQ(startLines.size(), 1u);  // "index-start" lines share one allowance a minute
  EXPECT_NE(startLines[0].find("index: lazy enumeration on (2 roots)"), std::string::npos) << startLines[0];
}

TEST_F(IndexRuntimeStart, EachKindOfIndexEventHasItsOwnRateLimit) {
  AgentIndexRuntime::Log handedLog;
  starter_ = std::make_unique<AgentIndexRuntimeStarter>(
      AgentIndexRuntimeStarter::Options{.lazyIndexEnabled = true, .stateDirectory = folder_ / "Agent"}, logger_, clock_,
      [&](AgentIndexRuntime::Settings settings, AgentIndexRuntime::Log log) {
        handedLog = log;
        return AgentIndexRuntime::make(std::move(settings), std::move(log), AgentIndexRuntime::Environment{&clock_, 0ms});
      });
  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_TRUE(handedLog);
  const auto before = lines().size();
  handedLog("index: event batch failed: disk full", "index-event-batch-failed");
  handedLog("index: event batch failed: disk full", "index-event-batch-failed");  // within the window
  handedLog("index: verification crawl done (1 folder)", "index-verification-done");
  const auto written = lines();
  ASSERT_EQ(written.size(), before + 2);
  EXPECT_NE(written[before].find("event batch failed"), std::string::npos);
  EXPECT_NE(written[before + 1].find("verification crawl done"), std::string::npos);
}

TEST_F(IndexRuntimeStart, ADamagedDatabaseIsMovedAsideAndRebuiltByACrawl) {
  const auto state = folder_ / "Agent";
  std::filesystem::create_directories(state);
  const std::string garbage(8192, 'z');
  std::ofstream(state / "index.sqlite") << garbage;
  std::filesystem::create_directories(A() / "docs");
  makeStarter();

  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_NE(starter_->current(), nullptr);
  EXPECT_EQ(server_.current, starter_->current()->index());
  starter_->current()->waitForQueuedWork();
  EXPECT_GE(starter_->current()->index()->status().itemCount, 2);  // the root and docs, crawled again

  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("index.sqlite.damaged-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);  // kept for a look, never reused
  EXPECT_EQ(testing::readFile(state / aside[0]), garbage);
  std::size_t damagedLines = 0;
  for (const auto& line : lines()) {
    if (line.find("index: index.sqlite is damaged (sqlite 26: file is not a database); moved aside to " + aside[0]) !=
        std::string::npos) {
      damagedLines += 1;
    }
    EXPECT_EQ(line.find("could not open"), std::string::npos) << line;
  }
  EXPECT_EQ(damagedLines, 1u);
  const auto status = starter_->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  EXPECT_FALSE(status->lastError);
}

// A schema that no longer parses reads as a corrupt database to every connection.
void damageSchema(SQLiteItemIndex& index) {
  index.write([&] {
    auto& writer = index.writer();
    const auto version = *writer.first("PRAGMA schema_version", {}, [](const IndexRow& row) { return row.integer(0); });
    writer.execute("PRAGMA writable_schema = ON");
    writer.execute("UPDATE sqlite_master SET sql = 'CREATE TABLE items(' WHERE name = 'items'");
    writer.execute("PRAGMA schema_version = " + std::to_string(version + 1));
    writer.execute("PRAGMA writable_schema = OFF");
  });
}

TEST_F(IndexRuntimeStart, DamageFoundByTheRunningIndexRebuildsItOnTheNextTick) {
  std::filesystem::create_directories(A() / "docs");
  makeStarter();
  starter_->ensureIndexRuntime({A()}, &server_);
  const auto first = starter_->current();
  ASSERT_NE(first, nullptr);
  first->waitForQueuedWork();

  // A schema that no longer parses reads as a corrupt database to every connection.
  const auto index = first->index();
  damageSchema(*index);
  clock_.advance(std::chrono::hours(25));  // a verification is due: its crawl meets the damage
  starter_->tick();
  first->waitForQueuedWork();
  ASSERT_TRUE(first->damaged());

  starter_->tick();
  const auto rebuilt = starter_->current();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(server_.current, rebuilt->index());
  rebuilt->waitForQueuedWork();
  EXPECT_GE(rebuilt->index()->status().itemCount, 2);
  std::size_t damagedLines = 0;
  for (const auto& line : lines()) damagedLines += line.find("index: index.sqlite is damaged (") != std::string::npos;
  EXPECT_EQ(damagedLines, 1u);
}

// Damage that shows only when a read meets it: from then on the phone is told to come back later
// (never internalError), status says why, and the next tick moves the file aside and rebuilds.
TEST_F(IndexRuntimeStart, DamageFoundByAReadAnswersUnavailableUntilTheNextTickRebuilds) {
  for (int folder = 0; folder < 6; ++folder) {
    std::filesystem::create_directories(A() / ("folder-" + std::to_string(folder)));
    std::ofstream(A() / ("folder-" + std::to_string(folder)) / "file.txt") << folder;
  }
  makeStarter();
  starter_->ensureIndexRuntime({A()}, &server_);
  const auto opened = starter_->current();
  opened->waitForQueuedWork();
  const ItemID rootItem = server_.current->hello().roots.at(0).rootItemID;

  // A schema that no longer parses reads as a corrupt database to the next read.
  const auto index = opened->index();
  damageSchema(*index);
  ASSERT_FALSE(opened->damaged());
  try {
    (void)server_.current->list(V3ListRequest{.folderID = rootItem});
    ADD_FAILURE() << "a damaged index answered";
  } catch (const V3Error& error) {
    EXPECT_EQ(error.code, V3ErrorCode::rootUnavailable);
  }
  ASSERT_TRUE(opened->damaged());
  EXPECT_THROW((void)server_.current->hello(), V3Error);
  const auto status = starter_->status();
  ASSERT_TRUE(status && status->lastError);
  EXPECT_NE(status->lastError->find("index damaged, rebuilding"), std::string::npos) << *status->lastError;

  starter_->tick();
  const auto rebuilt = starter_->current();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, opened);
  EXPECT_EQ(server_.current, rebuilt->index());
  rebuilt->waitForQueuedWork();
  EXPECT_EQ(rebuilt->index()->status().itemCount, 1 + 6 + 6);
  EXPECT_NO_THROW((void)server_.current->hello());
}

TEST(IndexDamage, OnlyCorruptionAndForeignFilesCountAsDamage) {
  struct Case {
    int code;
    bool damaged;
  };
  const Case cases[] = {{11, true}, {26, true}, {11 | (1 << 8), true}, {5, false}, {13, false}, {14, false}, {1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IndexDamage::isDamagedDatabase(SQLiteError(c.code, "m")), c.damaged) << c.code;
    try {
      try {
        throw SQLiteError(c.code, "m");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("opening the index"));
      }
    } catch (const std::exception& wrapped) {
      EXPECT_EQ(IndexDamage::isDamagedDatabase(wrapped), c.damaged) << c.code;
    }
  }
  EXPECT_FALSE(IndexDamage::isDamagedDatabase(std::runtime_error("sqlite 26: file is not a database")));
}

TEST_F(IndexRuntimeStart, LeavesEverythingAloneWhenOffWithoutServerOrWithoutRoots) {
  makeStarter(false);
  starter_->ensureIndexRuntime({A()}, &server_);
  EXPECT_TRUE(built_.empty());
  EXPECT_EQ(server_.calls, 0);
  EXPECT_EQ(starter_->status(), std::nullopt);

  makeStarter();
  starter_->ensureIndexRuntime({A()}, nullptr);
  EXPECT_TRUE(built_.empty());

  starter_->ensureIndexRuntime({}, &server_);  // nothing runs, nothing to stop
  EXPECT_TRUE(built_.empty());
  EXPECT_EQ(server_.calls, 0);
}

// A root whose bookmark went stale (its folder swapped for a link to /etc) is no longer served: with
// no root left, the index must stop answering for the old one rather than keep crawling the path.
TEST_F(IndexRuntimeStart, WithNoRootLeftTheIndexStopsAndTheServerLosesIt) {
  makeStarter();
  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_NE(server_.current, nullptr);
  std::filesystem::remove(A());
  std::filesystem::create_directory_symlink("/etc", A());

  starter_->ensureIndexRuntime({}, &server_);
  // V3 is told the roots are unavailable, from no rows of the old index.
  ASSERT_NE(server_.current, nullptr);
  EXPECT_NE(server_.current, built_[0]->index());
  EXPECT_THROW((void)server_.current->hello(), V3Error);
  EXPECT_EQ(starter_->current(), nullptr);
  EXPECT_FALSE(built_[0]->isStreaming());
  ASSERT_TRUE(starter_->status());
  EXPECT_FALSE(starter_->status()->running);
  const auto logged = lines();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
              return line.find("index: no served root leads to a folder") != std::string::npos;
            }), 1);

  std::filesystem::remove(A());
  std::filesystem::create_directory(A());
  starter_->ensureIndexRuntime({A()}, &server_);  // a root again: a new runtime
  ASSERT_EQ(built_.size(), 2u);
  EXPECT_EQ(server_.current, built_[1]->index());
}

// Whether the running index has an item `name` right under the root at `rootPath`.
bool listsUnderRoot(AgentIndexRuntime& runtime, const std::filesystem::path& rootPath, const std::string& name) {
  const auto index = runtime.index();
  std::lock_guard guard(index->lock());
  for (const auto& root : index->roots()) {
    if (root.url == rootPath) return index->child(root.rowID, name).has_value();
  }
  return false;
}

TEST_F(IndexRuntimeStart, TheIndexFollowsRootFoldersThatVanishComeBackOrAreReplaced) {
  makeStarter();
  std::ofstream(B() / "old.txt") << "o";
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  starter_->current()->waitForQueuedWork();
  ASSERT_TRUE(listsUnderRoot(*starter_->current(), B(), "old.txt"));

  std::filesystem::remove_all(B());
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  ASSERT_EQ(built_.size(), 2u);
  EXPECT_EQ(built_[1]->roots(), std::vector<std::filesystem::path>{A()});
  EXPECT_EQ(server_.current, built_[1]->index());

  std::filesystem::create_directory(B());
  std::ofstream(B() / "new.txt") << "n";
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  ASSERT_EQ(built_.size(), 3u);
  built_[2]->waitForQueuedWork();
  EXPECT_TRUE(listsUnderRoot(*built_[2], B(), "new.txt"));
  EXPECT_FALSE(listsUnderRoot(*built_[2], B(), "old.txt"));

  // Replaced between two calls: the same paths, another folder.
  const std::filesystem::path fresh = folder_ / "B.fresh";
  std::filesystem::create_directory(fresh);
  std::ofstream(fresh / "newer.txt") << "n";
  std::filesystem::remove_all(B());
  std::filesystem::rename(fresh, B());
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  ASSERT_EQ(built_.size(), 4u);
  EXPECT_TRUE(built_[3]->isStreaming());
  built_[3]->waitForQueuedWork();
  EXPECT_TRUE(listsUnderRoot(*built_[3], B(), "newer.txt"));
  EXPECT_FALSE(listsUnderRoot(*built_[3], B(), "new.txt"));
}

// A folder moved away, changed there and moved back before any look here saw it gone: the index
// lost sight of it (its stream saw it move), its owner is told, and the next look, finding the same
// folder, replaces the runtime with one that verifies it and watches it afresh.
TEST_F(IndexRuntimeStart, AFolderTheIndexLostSightOfIsVerifiedOnceItIsBackAsTheSameFolder) {
  std::mutex toldLock;
  std::vector<std::filesystem::path> told;
  makeStarter(true, [&](const std::filesystem::path& root) {
    std::lock_guard guard(toldLock);
    told.push_back(root);
  });
  std::ofstream(A() / "old.txt") << "o";
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  starter_->current()->waitForQueuedWork();
  ASSERT_TRUE(listsUnderRoot(*starter_->current(), A(), "old.txt"));

  const std::filesystem::path aside = folder_ / "A.away";
  std::filesystem::rename(A(), aside);
  std::filesystem::create_directory(aside / "made-away");
  std::ofstream(aside / "made-away" / "inside.txt") << "m";
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard guard(toldLock);
    return !told.empty();
  })) << "the owner was never told";
  std::filesystem::rename(aside, A());
  EXPECT_EQ(built_[0]->rootsMarkedForVerification(), std::vector<std::filesystem::path>{A()});

  starter_->ensureIndexRuntime({A(), B()}, &server_);
  ASSERT_EQ(built_.size(), 2u);
  EXPECT_EQ(server_.current, built_[1]->index());
  built_[1]->waitForQueuedWork();
  EXPECT_TRUE(listsUnderRoot(*built_[1], A(), "made-away"));
  const auto logged = lines();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
    return line.find("index: served root folder back, verifying it: " + A().string()) != std::string::npos;
  }));
  {
    std::lock_guard guard(toldLock);
    EXPECT_EQ(told, std::vector<std::filesystem::path>{A()});
  }

  starter_->ensureIndexRuntime({A(), B()}, &server_);
  EXPECT_EQ(built_.size(), 2u) << "verified once";
  starter_.reset();  // before what its callback writes to goes
}

// The owner looks at the roots only after the starter has: a folder gone at the starter's look and
// back at the owner's would leave the index stopped without it, so the owner is asked to look again.
TEST_F(IndexRuntimeStart, AFolderFoundGoneAsksTheOwnerToLookAgain) {
  std::vector<std::filesystem::path> told;
  // Its streams deliver nothing within the test: only the starter's own look can tell.
  makeStarter(true, [&](const std::filesystem::path& root) { told.push_back(root); }, std::chrono::hours(1));
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  starter_->current()->waitForQueuedWork();
  EXPECT_TRUE(told.empty());

  std::filesystem::remove_all(A());
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  EXPECT_EQ(told, std::vector<std::filesystem::path>{A()});
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  EXPECT_EQ(told.size(), 1u) << "told once, when the look found it gone";
  starter_.reset();  // before what its callback writes to goes
}

// The root access layer leaves a root whose folder is missing out of the list; when the folder is
// back with other files, the rows of what it held before must not be answered.
TEST_F(IndexRuntimeStart, ARootLeftOutWhileMissingComesBackWithoutItsOldRows) {
  makeStarter();
  std::filesystem::create_directory(B() / "old-folder");
  std::ofstream(B() / "old-folder" / "inside.txt") << "o";
  std::ofstream(B() / "old.txt") << "o";
  starter_->ensureIndexRuntime({B()}, &server_);
  starter_->current()->waitForQueuedWork();
  ASSERT_TRUE(listsUnderRoot(*starter_->current(), B(), "old.txt"));

  std::filesystem::remove_all(B());
  starter_->ensureIndexRuntime({B()}, &server_);  // missing: the index stops
  starter_->ensureIndexRuntime({}, &server_);     // and the root leaves the list
  std::filesystem::create_directory(B());
  std::ofstream(B() / "new.txt") << "n";
  starter_->ensureIndexRuntime({B()}, &server_);
  ASSERT_NE(starter_->current(), nullptr);
  starter_->current()->waitForQueuedWork();
  EXPECT_TRUE(listsUnderRoot(*starter_->current(), B(), "new.txt"));
  EXPECT_FALSE(listsUnderRoot(*starter_->current(), B(), "old.txt"));
  EXPECT_FALSE(listsUnderRoot(*starter_->current(), B(), "old-folder"));
}

// While every named root is missing a phone is told the roots are unavailable (a V3 error it retries
// later), never given a 404 that reads as an origin too old for V3.
TEST_F(IndexRuntimeStart, WhileEveryRootIsMissingTheRoutesAnswerRootUnavailable) {
  makeStarter();
  std::filesystem::remove_all(A());
  starter_->ensureIndexRuntime({A()}, &server_);  // missing from the first look on
  ASSERT_NE(server_.current, nullptr);
  try {
    (void)server_.current->hello();
    ADD_FAILURE() << "hello answered";
  } catch (const V3Error& error) {
    EXPECT_EQ(error.code, V3ErrorCode::rootUnavailable);
  }
  EXPECT_THROW((void)server_.current->originURL(ItemID("some-item")), V3Error);

  std::filesystem::create_directory(A());
  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_EQ(server_.current, built_[0]->index());
  EXPECT_NO_THROW((void)server_.current->hello());

  std::filesystem::remove_all(A());
  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_NE(server_.current, nullptr);
  EXPECT_NE(server_.current, built_[0]->index());
  EXPECT_THROW((void)server_.current->hello(), V3Error);
}

TEST_F(IndexRuntimeStart, AnIndexThatCannotOpenLeavesSnapshotModeAndIsRetried) {
  std::ofstream(folder_ / "Agent") << "a file where the state folder belongs";
  makeStarter();
  server_.current = std::make_shared<SQLiteItemIndex>(SQLiteItemIndex::Configuration::standard(
      folder_ / "other.sqlite", {A()}, IndexExclusions::standard()));

  starter_->ensureIndexRuntime({A()}, &server_);
  starter_->ensureIndexRuntime({A()}, &server_);
  EXPECT_EQ(server_.current, nullptr);
  EXPECT_EQ(starter_->current(), nullptr);
  ASSERT_EQ(lines().size(), 1u);  // the second failure falls in the same minute; no runtime logs
  EXPECT_NE(lines()[0].find("index: could not open the item index, staying in snapshot mode: "), std::string::npos);
  const auto failed = starter_->status();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->running);
  EXPECT_TRUE(failed->lastError);

  std::filesystem::remove(folder_ / "Agent");
  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_NE(starter_->current(), nullptr);
  EXPECT_NE(server_.current, nullptr);
}

// The state folder's disk refuses the index's writes: the refusal is held in memory and shown
// where the tray (failure()) and a phone (hello's index state) look, until a write goes through.
TEST_F(IndexRuntimeStart, AWriteTheDiskRefusesIsReportedUntilAWriteGoesThrough) {
  testing::FullDiskSQLite disk;
  makeStarter();
  starter_->ensureIndexRuntime({A()}, &server_);
  ASSERT_EQ(built_.size(), 1u);
  built_[0]->waitForQueuedWork();
  ASSERT_TRUE(built_[0]->isStreaming());
  EXPECT_EQ(starter_->failure(), std::nullopt);
  EXPECT_EQ(server_.current->hello().index.state, V3IndexState::ready);

  disk.setFull(true);
  std::ofstream(A() / "new.txt") << "n";
  ASSERT_TRUE(testing::eventually([&] { return starter_->failure().has_value(); })) << ::testing::PrintToString(lines());
  EXPECT_TRUE(starter_->failure()->starts_with("could not write the index: sqlite 13")) << *starter_->failure();
  EXPECT_EQ(server_.current->hello().index.state, V3IndexState::rebuilding);
  starter_->tick();  // the crawl the failed batch asked for is refused as well
  built_[0]->waitForQueuedWork();
  EXPECT_TRUE(starter_->failure().has_value());

  // A later batch of the same write (its close, say) may still fail and start a run that is under
  // way when the disk frees: that run takes the next tick's turn and fails too, and the tick after
  // it catches up, as the agent's next heartbeat would.
  disk.setFull(false);
  int ticks = 0;
  EXPECT_TRUE(testing::eventually([&] {
    ++ticks;
    starter_->tick();
    built_[0]->waitForQueuedWork();
    return !starter_->failure();
  })) << starter_->failure().value_or("");
  // Only a run begun while the disk was full can fail, and one runs at a time.
  EXPECT_LE(ticks, 2);
  const V3HelloResponse hello = server_.current->hello();
  EXPECT_EQ(hello.index.state, V3IndexState::ready);
  EXPECT_EQ(hello.index.itemCount, 2);  // the root and the file the refused batch carried
  // Their connections use the full disk's file layer: they close before it goes.
  starter_.reset();
  built_.clear();
  server_.current.reset();
}

TEST_F(IndexRuntimeStart, StatusReportsTheRunningIndex) {
  makeStarter();
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  starter_->tick();
  starter_->current()->waitForQueuedWork();

  const auto status = starter_->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (AgentIndexStatus{.running = true,
                                       .rootCount = 2,
                                       .eventStream = true,
                                       .state = "ready",
                                       .itemCount = 2,
                                       .listedFolderCount = 2,
                                       .lastError = std::nullopt}));

  starter_->stop();
  EXPECT_EQ(starter_->current(), nullptr);
  EXPECT_FALSE(built_[0]->isStreaming());
}

TEST_F(IndexRuntimeStart, StatusLogsWhyTheCountsAreMissing) {
  makeStarter();
  starter_->ensureIndexRuntime({A()}, &server_);
  starter_->current()->waitForQueuedWork();
  const auto index = starter_->current()->index();
  {
    std::lock_guard guard(index->lock());
    // The status reads the stored totals.
    index->writer().execute("ALTER TABLE item_counts RENAME TO item_counts_gone");
  }

  const auto status = starter_->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->itemCount, std::nullopt);
  std::vector<std::string> failures;
  for (const auto& line : lines()) {
    if (line.find("index: status counts unavailable: ") != std::string::npos) failures.push_back(line);
  }
  EXPECT_EQ(failures.size(), 1u);
}

// A phone's change in A held on a hung disk while B goes away and comes back: the index is
// replaced twice, the tick and every reader of the runtime go on, A takes other changes through
// the new index, and a stop returns, all while the change is still held. Once it goes on, it
// records nothing through the index it began in.
TEST_F(IndexRuntimeStart, AChangeHeldOnTheDiskStallsNeitherTheRebuildsNorTheTickNorTheStop) {
  makeStarter();
  starter_->ensureIndexRuntime({A(), B()}, &server_);
  starter_->current()->waitForQueuedWork();
  const auto rootOf = [](const std::shared_ptr<AgentIndexRuntime>& runtime) {
    return runtime->index()->roots().front().rootItemID;
  };

  std::promise<void> entered;
  std::promise<void> release;
  bool released = false;
  const auto releaseOnce = [&] {
    if (!std::exchange(released, true)) release.set_value();
  };
  std::optional<V3ErrorCode> heldRefusal;
  std::thread held([&, index = server_.current, root = rootOf(starter_->current()), hold = release.get_future()] {
    try {
      index->mutate({root}, [&](AgentIndexMutation& mutation) {
        entered.set_value();
        hold.wait();  // the rename that a hung disk holds
        return mutation.created(root, "held.txt", V3ItemKind::file, A() / "held.txt");
      });
    } catch (const V3Error& refusal) {
      heldRefusal = refusal.code;
    }
  });
  entered.get_future().wait();
  // Whatever fails, the held change goes on before its thread is joined.
  const std::shared_ptr<void> joinAtTheEnd(nullptr, [&](void*) {
    releaseOnce();
    if (held.joinable()) held.join();
  });

  // Each step gets a bound far below the hold, which lasts until the test releases it (at once
  // when a step waits for it, so that the step can end).
  const auto returnsWhileHeld = [&](const char* step, const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) releaseOnce();
    EXPECT_TRUE(returned) << step << " waited for the held change";
    return returned;
  };
  std::filesystem::remove_all(B());
  ASSERT_TRUE(returnsWhileHeld("the rebuild without B", [&] { starter_->ensureIndexRuntime({A(), B()}, &server_); }));
  std::filesystem::create_directory(B());
  std::ofstream(B() / "back.txt") << "b";
  ASSERT_TRUE(returnsWhileHeld("the rebuild with B back", [&] { starter_->ensureIndexRuntime({A(), B()}, &server_); }));
  ASSERT_TRUE(returnsWhileHeld("the tick", [&] {
    starter_->tick();
    (void)starter_->status();
  }));
  ASSERT_EQ(built_.size(), 3u);
  const auto current = starter_->current();
  ASSERT_EQ(current, built_[2]);
  current->waitForQueuedWork();
  EXPECT_TRUE(listsUnderRoot(*current, B(), "back.txt"));
  ASSERT_TRUE(returnsWhileHeld("another change in A", [&] {
    const ItemID root = rootOf(current);
    server_.current->mutate({root}, [&](AgentIndexMutation& mutation) {
      std::ofstream(A() / "other.txt") << "o";
      return mutation.created(root, "other.txt", V3ItemKind::file, A() / "other.txt");
    });
  }));
  EXPECT_TRUE(listsUnderRoot(*current, A(), "other.txt"));
  ASSERT_TRUE(returnsWhileHeld("the stop", [&] { starter_->stop(); }));

  releaseOnce();
  held.join();
  EXPECT_EQ(heldRefusal, V3ErrorCode::rootUnavailable) << "the held change recorded through a replaced index";
  EXPECT_FALSE(listsUnderRoot(*built_[0], A(), "held.txt"));
}

}  // namespace agent_index_runtime_starter_test
}  // namespace kestrova
