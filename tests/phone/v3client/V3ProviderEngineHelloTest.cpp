/*
 * Checks what ensureHello does with the agent's hello: when it is sent, what it leaves in the
 * store and which changes it logs when the set of roots changes. The fixture answers the hello
 * route from an editable copy and passes other routes to the loopback transport. A test therefore
 * edits that copy, calls ensureHello again, and then reads the engine, the store and the recorded
 * routes. The recorder is shared by all engines of a test, so request counts are compared with an
 * earlier count or a known total.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3ItemsRequest.h"
#include "core/v3/V3ListRequest.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"
#include "ObservedProviderStore.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_hello_test {

using v3clienttest::answerWith;
using v3clienttest::failureOf;
using v3clienttest::ObservedProviderStore;
using v3clienttest::RecordingTransport;
using Kind = ProviderFPChange::Kind;

// An agent serving the roots A and B (an in-memory index behind the loopback transport); the
// hello answer can be replaced to show the phone another set of roots or a failure.
struct EngineHello : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex({"A", "B"});
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  // Copied once from the index, so a test can change the roots the phone sees while the index goes
  // on serving both A and B.
  V3HelloResponse helloAnswer = index->hello();
  std::optional<V3TransportError> helloFailure;
  std::shared_ptr<RecordingTransport> recorder =
      std::make_shared<RecordingTransport>([this](V3Route route, ByteView body, std::stop_token stop) {
        if (route != V3Route::hello) return loopback->exchange(route, body, std::move(stop));
        // A failure takes the place of the hello answer alone; items and list requests still
        // succeed.
        if (helloFailure) throw *helloFailure;
        return answerWith(helloAnswer);
      });
  // Separate copies, so they stay valid when a test overwrites helloAnswer.roots. They have to be
  // declared after helloAnswer, which they read.
  V3Root rootA = helloAnswer.roots.at(0);
  V3Root rootB = helloAnswer.roots.at(1);

  std::unique_ptr<V3ProviderEngine> engineOver(std::shared_ptr<ProviderLocalIndex> store) {
    V3ProviderEngine::Setup setup;
    setup.store = std::move(store);
    setup.client = V3Client(recorder, "ios-test");
    return std::make_unique<V3ProviderEngine>(std::move(setup));
  }
  std::size_t sent(V3Route route) const {
    const auto routes = recorder->routes();
    return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), route));
  }
  // Asks the index directly, so the recorder does not see the request. The folder's own record
  // comes with a list answer, whatever the limit.
  V3ItemRecord rootRecord(const V3Root& root) const {
    return index->list(V3ListRequest{.folderID = root.rootItemID, .cursor = std::nullopt, .limit = 1}).folder;
  }
  // `count` file records under `parent`, named so that their order is their number's.
  static std::vector<V3ItemRecord> children(const V3Root& root, int count) {
    std::vector<V3ItemRecord> records;
    for (int number = 0; number < count; ++number) {
      char name[32];
      // Padding to five digits makes text order equal number order: c00002 comes before c00010,
      // while c10 would come before c2. This holds up to 99999.
      std::snprintf(name, sizeof name, "c%05d", number);
      // The root's display name is part of the ID, so child 0 of A and child 0 of B stay two
      // different items in one store.
      records.push_back(V3ItemRecord{.itemID = ItemID("item-" + root.displayName + "-" + name),
                                     .parentID = root.rootItemID,
                                     .rootID = root.rootID,
                                     .name = name,
                                     .kind = V3ItemKind::file,
                                     .size = 1,
                                     .modifiedAt = 0,
                                     .contentHash = std::nullopt,
                                     .generation = 1,
                                     .seq = 1,
                                     .childCount = std::nullopt,
                                     .folderVersion = std::nullopt});
    }
    return records;
  }
};

// Follows one engine through a first hello, an unforced repeat and a forced one: the request count
// goes up by 1, 0 and 1.
TEST_F(EngineHello, AnUnforcedHelloSendsNothingOnceRootsAndAnAnchorAreStored) {
  for (const bool sqlite : {false, true}) {
    std::shared_ptr<ProviderLocalIndex> store = sqlite ? std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0))
                                                       : std::make_shared<InMemoryProviderLocalIndex>();
    auto engine = engineOver(store);
    // The loop runs twice over one recorder, so the second store starts from the requests of the
    // first.
    const std::size_t before = sent(V3Route::hello);
    engine->ensureHello(false);
    EXPECT_EQ(sent(V3Route::hello), before + 1);
    EXPECT_EQ(store->roots()->roots, helloAnswer.roots);
    EXPECT_EQ(store->serverAnchor(), helloAnswer.anchor);
    EXPECT_EQ(engine->currentRoots(), helloAnswer.roots);
    EXPECT_EQ(engine->originIndex(), helloAnswer.index);
    // Two roots are served, so neither is flattened, and a first hello gives no reason to expire
    // anchors.
    EXPECT_EQ(engine->flattenedRootID(), std::nullopt);
    EXPECT_EQ(engine->anchorsExpireBelow(), std::nullopt);

    // The result is the number of changes logged, which is 0 when nothing is sent.
    EXPECT_EQ(engine->ensureHello(false), 0);
    EXPECT_EQ(sent(V3Route::hello), before + 1);
    engine->ensureHello(true);
    EXPECT_EQ(sent(V3Route::hello), before + 2);
  }
  // Roots without an anchor are not enough.
  auto store = std::make_shared<InMemoryProviderLocalIndex>();
  store->setRoots(helloAnswer.roots, helloAnswer.rootsVersion);
  const std::size_t before = sent(V3Route::hello);
  // The engine lives only for this statement; its effect is read from the store.
  engineOver(store)->ensureHello(false);
  EXPECT_EQ(sent(V3Route::hello), before + 1);
  EXPECT_EQ(store->serverAnchor(), helloAnswer.anchor);
}

// A failed hello must set a flag and throw, yet leave roots and anchor unset. Later unforced calls
// then still reach the agent, and that is how the engine recovers.
TEST_F(EngineHello, AnAgentTooOldForV3MakesTheEngineReadOnlyUntilTheNextGoodHello) {
  auto store = std::make_shared<InMemoryProviderLocalIndex>();
  auto engine = engineOver(store);
  helloFailure = V3TransportError(V3TransportError::Case::originTooOld);
  EXPECT_EQ(failureOf<V3TransportError>([&] { engine->ensureHello(false); }), helloFailure);
  EXPECT_TRUE(engine->isReadOnly());
  EXPECT_EQ(store->roots(), std::nullopt);
  EXPECT_EQ(store->serverAnchor(), std::nullopt);

  // No force is needed, because the first failure stored nothing. With roots and an anchor in the
  // store this call would return early and not meet the failure.
  helloFailure = V3TransportError(V3TransportError::Case::needsRepair);
  EXPECT_THROW(engine->ensureHello(false), V3TransportError);
  EXPECT_TRUE(engine->needsRepair());

  helloFailure.reset();
  // One good hello clears both flags.
  engine->ensureHello(false);
  EXPECT_FALSE(engine->isReadOnly());
  EXPECT_FALSE(engine->needsRepair());
}

// With a single root its children stand at the top in place of the folder. Going to one root
// therefore logs the folder as deleted and its children as updated; going back to two logs both as
// updated. A change that leaves the presentation alone logs nothing.
TEST_F(EngineHello, ASwitchOfTheOneRootPresentationLogsTheItemsItMoves) {
  // One more than two batches of 500, so the children are logged as 500, 500 and 1.
  const int manyChildren = 1001;
  struct Case {
    const char* name;
    std::vector<V3Root> from, to;
    // (item, kind) of each entry logged, and how many entries each append call carried.
    std::function<ObservedProviderStore::Entries()> expected;
    std::vector<std::size_t> callSizes;
  };
  const auto childEntries = [](const V3Root& root, int count) {
    ObservedProviderStore::Entries entries;
    for (const auto& record : children(root, count)) entries.emplace_back(record.itemID, Kind::updated);
    return entries;
  };
  const auto concat = [](ObservedProviderStore::Entries head, const ObservedProviderStore::Entries& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"two roots to one", {rootA, rootB}, {rootB},
       [&] { return concat({{rootB.rootItemID, Kind::deleted}}, childEntries(rootB, manyChildren)); },
       {1, 500, 500, 1}},
      {"one root to two", {rootA}, {rootA, rootB},
       [&] { return concat({{rootA.rootItemID, Kind::updated}}, childEntries(rootA, 2)); },
       {1, 2}},
      {"one root replaced by another", {rootA}, {rootB},
       [&] { return concat({{rootB.rootItemID, Kind::deleted}}, childEntries(rootB, manyChildren)); },
       {1, 500, 500, 1}},
      {"the same single root", {rootA}, {rootA}, [] { return ObservedProviderStore::Entries{}; }, {}},
      {"two roots in another order", {rootA, rootB}, {rootB, rootA}, [] { return ObservedProviderStore::Entries{}; }, {}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<ObservedProviderStore>();
    // Both root records are stored beforehand, so a hello with two roots has none to fetch from
    // the agent.
    store->upsertKnown({rootRecord(rootA), rootRecord(rootB)});
    store->upsertKnown(children(rootA, 2));
    store->upsertKnown(children(rootB, manyChildren));
    auto engine = engineOver(store);
    helloAnswer.roots = c.from;
    // The first hello sets the starting presentation. It has nothing to switch from, so no append
    // call may have been made yet.
    engine->ensureHello(false);
    ASSERT_TRUE(store->appendCalls().empty()) << c.name;

    // Only now does the set of roots change. The hello has to be forced, because roots and an
    // anchor are already stored.
    helloAnswer.roots = c.to;
    const std::int64_t sequenceBefore = store->fpSequence();
    const std::int64_t appended = engine->ensureHello(true);
    ObservedProviderStore::Entries logged;
    std::vector<std::size_t> sizes;
    for (const auto& call : store->appendCalls()) {
      logged.insert(logged.end(), call.begin(), call.end());
      sizes.push_back(call.size());
    }
    EXPECT_EQ(logged, c.expected()) << c.name;
    EXPECT_EQ(sizes, c.callSizes) << c.name;
    // The return value must match how far the store's sequence moved, including no movement in the
    // last two cases.
    EXPECT_EQ(appended, store->fpSequence() - sequenceBefore) << c.name;
    EXPECT_EQ(engine->flattenedRootID(), c.to.size() == 1 ? std::optional(c.to[0].rootItemID) : std::nullopt);
    EXPECT_EQ(engine->anchorsExpireBelow(), std::nullopt) << c.name;
  }
}

// Makes the same switch from two roots to one over the plain in-memory store. Instead of logged
// entries, the engine then sets its expiry mark to the store's present sequence.
TEST_F(EngineHello, AStoreThatCannotLogTheMovedItemsExpiresEveryAnchorInstead) {
  auto store = std::make_shared<InMemoryProviderLocalIndex>();
  store->setRoots({rootA, rootB}, 1);
  store->upsertKnown(children(rootB, 3));
  auto engine = engineOver(store);
  // The roots were stored without an anchor, so this unforced hello is sent. It brings the same
  // two roots, hence no switch and no expiry.
  engine->ensureHello(false);
  EXPECT_EQ(engine->anchorsExpireBelow(), std::nullopt);

  helloAnswer.roots = {rootB};
  engine->ensureHello(true);
  EXPECT_EQ(engine->anchorsExpireBelow(), store->fpSequence());
}

TEST_F(EngineHello, RootFolderRecordsTheStoreLacksAreFetchedOnce) {
  auto store = std::make_shared<InMemoryProviderLocalIndex>();
  auto engine = engineOver(store);
  // B must be in the store before the hello, or both records would be asked for.
  store->upsertKnown({rootRecord(rootB)});
  engine->ensureHello(true);
  const auto asked = recorder->requests<V3ItemsRequest>(V3Route::items);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ids, std::vector<ItemID>{rootA.rootItemID});
  // Root folders need no ancestors, so the request leaves them out.
  EXPECT_FALSE(asked[0].includeAncestors);
  EXPECT_EQ(store->item(rootA.rootItemID)->record, rootRecord(rootA));

  engine->ensureHello(true);  // both held now
  EXPECT_EQ(sent(V3Route::items), 1u);

  // This store is empty and lacks the root's record as well, yet the count stays at 1, because a
  // flattened root is not shown as a folder.
  helloAnswer.roots = {rootA};  // one root: never asks
  auto single = engineOver(std::make_shared<InMemoryProviderLocalIndex>());
  single->ensureHello(true);
  EXPECT_EQ(sent(V3Route::items), 1u);
}

}  // namespace v3_provider_engine_hello_test
}  // namespace kestrova
