/*
 * Checks the status record the engine publishes and the local state updates it passes to the
 * store. The item and folder counts have two sources: a store that can count is asked on every
 * call, and otherwise the engine walks the working set and reuses the result for 600 seconds. To
 * tell the two apart, the tests add an item at the agent, pull it into the store, and see whether
 * the next status shows it before or after the fake clock moves. The remaining tests cover the
 * page reads of a walk and what still works once the store is closed.
 */
#include <gtest/gtest.h>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/ProviderStoreError.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "HookedProviderStore.h"
#include "ObservedProviderStore.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_status_test {

using v3clienttest::HookedProviderStore;
using v3clienttest::ObservedProviderStore;

// An engine on a fake clock over the loopback transport, against the given store.
struct EngineStatus : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  FakeClock clock;
  ItemID root = index->rootItemIDs().front();

  std::unique_ptr<V3ProviderEngine> engineOver(std::shared_ptr<ProviderLocalIndex> store) {
    V3ProviderEngine::Setup setup;
    setup.store = std::move(store);
    setup.client = V3Client(std::make_shared<V3LoopbackTransport>(index), "ios-test");
    // The engine keeps a pointer to the fixture's clock. The engines are locals of the tests, so
    // they are gone before the clock is.
    setup.clock = &clock;
    setup.routeKind = [] { return std::optional<std::string>("lan"); };
    return std::make_unique<V3ProviderEngine>(std::move(setup));
  }
  // Lists the whole folder through the engine, so the store holds it.
  static void listAll(V3ProviderEngine& engine, const ItemID& folderID) {
    V3PageToken token = V3PageToken::first();
    while (true) {
      auto page = engine.enumerate(V3EngineContainer::folder(folderID), token, 1000);
      if (!page.nextPage) return;
      token = *page.nextPage;
    }
  }
  // Reads the set directly from the store as an independent count. The limit is far above the 1000
  // items of the largest test, so one read returns everything.
  static std::int64_t workingSetSize(const ProviderLocalIndex& store) {
    return static_cast<std::int64_t>(store.workingSet(std::nullopt, 100000).size());
  }
};

TEST_F(EngineStatus, TheRecordCarriesTheEnginesStateAndTheStoresAnchor) {
  auto engine = engineOver(std::make_shared<InMemoryProviderLocalIndex>());
  // No hello or pull has happened yet, so the anchor, the origin index and the pull fields must be
  // empty rather than hold made-up defaults.
  const auto before = engine->status();
  EXPECT_EQ(before.updatedAt, clock.now());
  EXPECT_EQ(before.serverAnchor, std::nullopt);
  EXPECT_EQ(before.originIndex, std::nullopt);
  EXPECT_EQ(before.routeKind, std::optional<std::string>("lan"));
  EXPECT_EQ(before.lastPullAt, std::nullopt);
  EXPECT_EQ(before.lastPullError, std::nullopt);
  EXPECT_TRUE(before.completedRequestIDs.empty());
  EXPECT_FALSE(before.needsRepair);

  engine->ensureHello(true);
  // Moves the time so that updatedAt shows when the record was made and can't be a value kept from
  // the first call.
  clock.advance(std::chrono::seconds(3));
  const auto after = engine->status();
  const auto anchor = index->currentAnchor();
  // The anchor is written as epoch, colon, sequence number: epoch "e" with sequence 5 would read
  // "e:5".
  EXPECT_EQ(after.serverAnchor, anchor.epoch + ":" + std::to_string(anchor.seq));
  EXPECT_EQ(after.originIndex, index->hello().index);
  EXPECT_EQ(after.updatedAt, clock.now());
}

TEST_F(EngineStatus, AWalkedCountIsReusedUntilTheRefreshIntervalPassesOnTheMonotonicClock) {
  auto store = std::make_shared<InMemoryProviderLocalIndex>();
  auto engine = engineOver(store);
  const auto folders = index->seedChildren(root, {"A", "B"}, V3ItemKind::folder);
  index->seedChildren(root, {"x", "y"}, V3ItemKind::file);
  index->seedChildren(folders[0], {"a1"}, V3ItemKind::file);
  listAll(*engine, root);
  // B's listing only begun: it counts as listed all the same.
  store->beginListing(folders[1]);
  listAll(*engine, folders[0]);

  const auto first = engine->status();
  EXPECT_EQ(first.knownItemCount, workingSetSize(*store));
  EXPECT_EQ(first.listedFolderCount, 3);  // the root's folder, A and B

  // After the pull the store holds one item more than the cached count, so the old and the new
  // number can be told apart below.
  index->originCreate(root, "z", V3ItemKind::file, 1);
  engine->pull(true);
  ASSERT_EQ(workingSetSize(*store), first.knownItemCount + 1);
  // A wall clock set forward past the interval does not age the cache; the monotonic one does.
  clock.setWallClock(clock.now() + std::chrono::hours(1));
  // At 599 seconds the cached count is still used, and one second later it is walked again. The
  // call in between doesn't renew the cache, or the count would still be the old one at 600.
  clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(engine->status().knownItemCount, first.knownItemCount);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(engine->status().knownItemCount, first.knownItemCount + 1);
}

TEST_F(EngineStatus, AStoreThatCountsIsAskedOnEveryCall) {
  auto store = std::shared_ptr<SQLiteProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0));
  auto engine = engineOver(store);
  index->seedChildren(root, {"a", "b"}, V3ItemKind::file);
  listAll(*engine, root);
  const auto first = engine->status();
  EXPECT_EQ(first.knownItemCount, store->counts().knownItems);
  EXPECT_EQ(first.listedFolderCount, store->counts().listedFolders);

  index->originCreate(root, "c", V3ItemKind::file, 1);
  engine->pull(true);
  // The clock hasn't moved since the first status, so a cached count would still show the old
  // number.
  EXPECT_EQ(engine->status().knownItemCount, first.knownItemCount + 1);
}

TEST_F(EngineStatus, CountsTheStoreFailsToGiveAreWalkedAndCachedInstead) {
  index->seedChildren(root, {"a", "b"}, V3ItemKind::file);
  for (const bool sqlite : {false, true}) {
    SCOPED_TRACE(sqlite ? "SQLite" : "InMemory");
    // With no countsHook set, the wrapper gives no counts even over SQLite, which could count by
    // itself, so the engine has to walk in both rounds.
    auto store = std::make_shared<HookedProviderStore>(
        sqlite ? std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0))
               : std::make_shared<InMemoryProviderLocalIndex>());
    auto engine = engineOver(store);
    listAll(*engine, root);

    const auto first = engine->status();
    EXPECT_EQ(first.knownItemCount, workingSetSize(store->inner()));
    EXPECT_EQ(first.listedFolderCount, 1);  // the root's folder
    // Both rounds share one agent index while the store is new each time, so the second round
    // needs a file name that isn't taken yet.
    index->originCreate(root, sqlite ? "c-sqlite" : "c-memory", V3ItemKind::file, 1);
    engine->pull(true);
    ASSERT_EQ(workingSetSize(store->inner()), first.knownItemCount + 1);
    EXPECT_EQ(engine->status().knownItemCount, first.knownItemCount);
    // The full interval passes at once, so the next status walks again and refills the cache.
    clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(engine->status().knownItemCount, first.knownItemCount + 1);

    // Once the store counts again, its answer is taken as it is, on every call.
    store->countsHook = [] { return ProviderStoreCounts{42, 7}; };
    EXPECT_EQ(engine->status().knownItemCount, 42);
    EXPECT_EQ(engine->status().listedFolderCount, 7);
  }
}

TEST_F(EngineStatus, AWorkingSetOfExactlyOnePageIsReadInTwoPages) {
  auto store = std::make_shared<ObservedProviderStore>();
  auto engine = engineOver(store);
  std::vector<std::string> names;
  // The root's folder counts too, so 999 files make exactly 1000 items.
  for (int i = 0; i < 999; ++i) names.push_back("f" + std::to_string(i));
  index->seedChildren(root, names, V3ItemKind::file);
  listAll(*engine, root);
  ASSERT_EQ(workingSetSize(*store), 1000);
  // Taken after workingSetSize, whose own read is recorded as well.
  const auto readsBefore = store->workingSetPageSizes().size();

  EXPECT_EQ(engine->status().knownItemCount, 1000);
  const auto reads = store->workingSetPageSizes();
  // The first page is full, so the walk can't know it is done and reads once more, getting an
  // empty page.
  EXPECT_EQ(std::vector<std::int64_t>(reads.begin() + static_cast<std::ptrdiff_t>(readsBefore), reads.end()),
            (std::vector<std::int64_t>{1000, 0}));
}

TEST_F(EngineStatus, LocalStateUpdatesReachTheStoreAndAnEmptyListTouchesNothing) {
  auto store = std::shared_ptr<SQLiteProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0));
  auto engine = engineOver(store);
  const auto fileID = index->seedChildren(root, {"a"}, V3ItemKind::file).front();
  listAll(*engine, root);

  // Sets only the materialized flag; the sync state and the content path come from the call after
  // it.
  engine->setMaterialized({fileID}, true);
  engine->updateLocalState(fileID, SyncState::materialized, "contents/a.bin");
  const auto stored = store->item(fileID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->materialized);
  EXPECT_EQ(stored->syncState, SyncState::materialized);
  EXPECT_EQ(stored->cachedContentPath, std::optional<std::string>("contents/a.bin"));

  // A closed store refuses every call, so only an empty list can succeed.
  engine->shutDown();
  EXPECT_NO_THROW(engine->setMaterialized({}, false));
  EXPECT_THROW(engine->setMaterialized({fileID}, false), ProviderStoreError);
  EXPECT_THROW(engine->updateLocalState(fileID, SyncState::synced, std::nullopt), ProviderStoreError);
  // The status is still published from what can be read.
  EXPECT_EQ(engine->status().knownItemCount, 0);
}

}  // namespace v3_provider_engine_status_test
}  // namespace kestrova
