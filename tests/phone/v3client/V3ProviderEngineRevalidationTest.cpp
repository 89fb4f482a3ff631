/*
 * Checks how the engine brings a stale store back in line with the agent. revalidatePass asks
 * about folder versions and relists the changed folders, relistFolder fetches one folder page by
 * page, and confirmOrphans looks up items whose parent folder has no listing in the store. Each
 * test fills the store, usually changes the agent's index without telling the store, runs the
 * engine, and then compares the stored items and the requests that passed through the recorder.
 * Setup sends requests of its own, so request counts are often taken as a difference from a number
 * read just before the step under test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3ItemsRequest.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3RevalidateRequest.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "HookedProviderStore.h"
#include "ObservedProviderStore.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_revalidation_test {

using v3clienttest::failureOf;
using v3clienttest::HookedProviderStore;
using v3clienttest::ObservedProviderStore;
using v3clienttest::RecordingTransport;

// Puts both sides of a comparison in one order, so a test doesn't depend on the order in which
// folders were relisted.
std::vector<ItemID> sorted(std::vector<ItemID> ids) {
  std::sort(ids.begin(), ids.end(), [](const ItemID& a, const ItemID& b) { return a.rawValue() < b.rawValue(); });
  return ids;
}

// An engine over the loopback transport, against the store named by the parameter. List requests
// that carry a cursor can be refused, and a hook runs before each list answer.
struct EngineRevalidation : ::testing::TestWithParam<bool> {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  // How many more list requests with a cursor get refused. First-page requests carry no cursor, so
  // they pass and don't use up a refusal.
  int cursorRefusals = 0;
  // Does nothing by default, so it can be called without a check. It also runs for requests that
  // are then refused.
  std::function<void(const V3ListRequest&)> beforeList = [](const V3ListRequest&) {};
  std::shared_ptr<RecordingTransport> recorder =
      std::make_shared<RecordingTransport>([this](V3Route route, ByteView body, std::stop_token stop) {
        if (route == V3Route::list) {
          // Decoded only to look at the request; the original bytes are what goes on to the
          // loopback.
          const auto request = V3Protocol::decode<V3ListRequest>(body);
          beforeList(request);
          if (request.cursor && cursorRefusals > 0) {
            --cursorRefusals;
            // The refusal is an encoded answer, not an exception, so it reaches the engine through
            // the client's normal decoding.
            return V3Protocol::encode(V3Response<V3ListResponse>(V3Error(V3ErrorCode::cursorInvalid)));
          }
        }
        return loopback->exchange(route, body, std::move(stop));
      });
  std::shared_ptr<ProviderLocalIndex> store = makeStore();
  // Must follow store and recorder, which makeEngine reads.
  std::unique_ptr<V3ProviderEngine> engine = makeEngine();
  ItemID root = index->rootItemIDs().front();

  std::shared_ptr<ProviderLocalIndex> makeStore() const {
    if (GetParam()) return std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0));
    return std::make_shared<InMemoryProviderLocalIndex>();
  }
  // Takes whatever store the field holds at the time of the call, so a test that swaps the store
  // must build a new engine afterwards. A small listPageLimit makes a relisting need several
  // requests.
  std::unique_ptr<V3ProviderEngine> makeEngine(std::int64_t listPageLimit = 1000) {
    V3ProviderEngine::Setup setup;
    setup.store = store;
    setup.client = V3Client(recorder, "ios-test");
    setup.configuration.listPageLimit = listPageLimit;
    return std::make_unique<V3ProviderEngine>(std::move(setup));
  }
  // Follows the page tokens until a page has no next one, so the store ends up holding the
  // complete listing.
  void listAll(const ItemID& folderID) {
    V3PageToken token = V3PageToken::first();
    while (true) {
      auto page = engine->enumerate(V3EngineContainer::folder(folderID), token, 1000);
      if (!page.nextPage) return;
      token = *page.nextPage;
    }
  }
  bool stores(const ItemID& itemID) const { return store->item(itemID).has_value(); }
  template <class Request>
  std::size_t sent(V3Route route) const {
    return recorder->requests<Request>(route).size();
  }
};

TEST_P(EngineRevalidation, UnchangedFoldersAreOnlyCheckedChangedOnesRelistedMissingOnesConfirmed) {
  // The tree is root, then P, then A, B and C with one file each.
  const auto parent = index->seedChildren(root, {"P"}, V3ItemKind::folder).front();
  const auto folders = index->seedChildren(parent, {"A", "B", "C"}, V3ItemKind::folder);
  for (const auto& folderID : folders) index->seedChildren(folderID, {"x"}, V3ItemKind::file);
  // All five folders are listed, so the store holds a version of each that can be checked.
  listAll(root);
  listAll(parent);
  for (const auto& folderID : folders) listAll(folderID);

  // B gains a file and C is deleted, which also changes P's listing, while A stays as it was. Only
  // the agent knows of this until the pass runs.
  const auto added = index->originCreate(folders[1], "new", V3ItemKind::file, 1);
  index->applyOriginBatch({V3OriginOp::deleteItem(folders[2])});
  store->markNeedsRevalidation(true);
  const auto listsBefore = sent<V3ListRequest>(V3Route::list);

  const auto outcome = engine->revalidatePass();
  // One request covers all the marked folders instead of one request per folder.
  EXPECT_EQ(sent<V3RevalidateRequest>(V3Route::revalidate), 1u);
  // P changed because C left it; A did not change and C is gone.
  EXPECT_EQ(sorted(outcome.relisted), sorted({parent, folders[1]}));
  // One list request each for P and B; A costs none.
  EXPECT_EQ(sent<V3ListRequest>(V3Route::list) - listsBefore, 2u);
  const auto confirmations = recorder->requests<V3ItemsRequest>(V3Route::items);
  ASSERT_FALSE(confirmations.empty());
  // A folder reported missing is not dropped on that word alone: C is looked up by its ID, and no
  // other ID goes into that request.
  EXPECT_EQ(confirmations.back().ids, std::vector<ItemID>{folders[2]});
  EXPECT_TRUE(stores(added));
  EXPECT_FALSE(stores(folders[2]));
  EXPECT_TRUE(stores(folders[0]));
  EXPECT_GT(outcome.appended, 0);

  // The marks were cleared: nothing is left to ask.
  const auto again = engine->revalidatePass();
  // The number of revalidate requests stays at one below, so a pass with no marked folder sends
  // none.
  EXPECT_EQ(again.appended, 0);
  EXPECT_TRUE(again.relisted.empty());
  EXPECT_EQ(sent<V3RevalidateRequest>(V3Route::revalidate), 1u);
}

TEST_P(EngineRevalidation, ARefusedCursorRestartsTheListingOnceOnly) {
  // With pages of two, the five children need three list requests: one without a cursor and two
  // with.
  engine = makeEngine(2);
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  const auto children = index->seedChildren(folderID, {"a", "b", "c", "d", "e"}, V3ItemKind::file);
  listAll(root);

  cursorRefusals = 1;
  EXPECT_GT(engine->relistFolder(folderID), 0);
  for (const auto& child : children) EXPECT_TRUE(stores(child));
  std::vector<bool> withCursor;
  for (const auto& request : recorder->requests<V3ListRequest>(V3Route::list)) {
    if (request.folderID == folderID) withCursor.push_back(request.cursor.has_value());
  }
  // The first page is fetched, the cursor for the second is refused, and the listing starts again
  // without a cursor and then reads its remaining two pages. That gives five requests instead of
  // three.
  EXPECT_EQ(withCursor, (std::vector<bool>{false, true, false, true, true}));

  // The restarted listing now has its cursor refused as well. There is no second restart, and the
  // error reaches the caller.
  cursorRefusals = 2;
  const auto failure = failureOf<V3Error>([&] { engine->relistFolder(folderID); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, V3ErrorCode::cursorInvalid);
}

TEST_P(EngineRevalidation, AFolderTheAgentNoLongerHasIsConfirmedInsteadOfListed) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  listAll(root);
  listAll(folderID);
  // The store still holds F and its listing, so relistFolder starts from a folder that the agent
  // can no longer list.
  index->applyOriginBatch({V3OriginOp::deleteItem(folderID)});

  EXPECT_GT(engine->relistFolder(folderID), 0);
  EXPECT_FALSE(stores(folderID));
  // The last lookup names just the folder, and its answer is what lets the engine remove it.
  EXPECT_EQ(recorder->requests<V3ItemsRequest>(V3Route::items).back().ids, std::vector<ItemID>{folderID});
}

TEST_P(EngineRevalidation, AListingOvertakenByANewerOneEndsQuietly) {
  engine = makeEngine(2);
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  index->seedChildren(folderID, {"a", "b", "c", "d", "e"}, V3ItemKind::file);
  listAll(root);
  // Starts a newer listing of the same folder in the store while the engine is waiting for its
  // second page, so that page belongs to a listing already replaced.
  beforeList = [&](const V3ListRequest& request) {
    if (request.folderID == folderID && request.cursor) store->beginListing(folderID);
  };
  const auto listsBefore = sent<V3ListRequest>(V3Route::list);

  EXPECT_NO_THROW(engine->relistFolder(folderID));
  // Five children in pages of two would take three requests. The listing stops after the second,
  // whose page the store no longer wants.
  EXPECT_EQ(sent<V3ListRequest>(V3Route::list) - listsBefore, 2u);
}

TEST_P(EngineRevalidation, AFolderTheStoreKeepsOfferingIsRevalidatedAndRelistedOncePerPass) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  index->seedChildren(folderID, {"a"}, V3ItemKind::file);
  listAll(root);
  listAll(folderID);
  const auto added = index->originCreate(folderID, "b", V3ItemKind::file, 1);
  store->markNeedsRevalidation(true);

  // A store that never clears its marks; after a few offers it gives up, so a pass that does not
  // remember what it checked fails here instead of looping for ever.
  auto hooked = std::make_shared<HookedProviderStore>(store);
  std::vector<V3FolderVersionClaim> firstOffer;
  int offers = 0;
  // Keeps the first offer that isn't empty and repeats it for the first five calls, whatever the
  // real store would say. From the sixth call on it offers nothing, which ends even a pass that
  // forgets what it has checked.
  hooked->foldersToRevalidateHook = [&](std::int64_t, std::vector<V3FolderVersionClaim> offered) {
    if (firstOffer.empty()) firstOffer = std::move(offered);
    return ++offers <= 5 ? firstOffer : std::vector<V3FolderVersionClaim>{};
  };
  // The field is replaced before makeEngine is called, because that is where the engine takes its
  // store from.
  store = hooked;
  engine = makeEngine();
  const auto listsBefore = sent<V3ListRequest>(V3Route::list);

  const auto outcome = engine->revalidatePass();
  ASSERT_FALSE(firstOffer.empty());
  const auto revalidations = recorder->requests<V3RevalidateRequest>(V3Route::revalidate);
  // The same folders were offered again after the first answer, yet they were asked about once,
  // all in one request.
  ASSERT_EQ(revalidations.size(), 1u);
  EXPECT_EQ(revalidations[0].folders.size(), firstOffer.size());
  EXPECT_EQ(outcome.relisted, std::vector<ItemID>{folderID});
  // The pass must also remember what it relisted, or F would be listed again for each repeated
  // offer.
  EXPECT_EQ(sent<V3ListRequest>(V3Route::list) - listsBefore, 1u);
  EXPECT_TRUE(stores(added));
}

// The parameter is true for SQLite, so each test runs against both stores and its name shows which
// one failed.
INSTANTIATE_TEST_SUITE_P(BothStores, EngineRevalidation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& store) { return store.param ? "SQLite" : "InMemory"; });

// Stores a folder's children with their ancestors, as an item lookup would, without listing any
// folder: every child is an orphan.
struct EngineOrphans : ::testing::TestWithParam<int> {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  // The lambda owns the loopback transport, which lives as long as the recorder does.
  std::shared_ptr<RecordingTransport> recorder = std::make_shared<RecordingTransport>(
      [loopback = std::make_shared<V3LoopbackTransport>(index)](V3Route route, ByteView body, std::stop_token stop) {
        return loopback->exchange(route, body, std::move(stop));
      });
  std::shared_ptr<ObservedProviderStore> store = std::make_shared<ObservedProviderStore>();
  ItemID root = index->rootItemIDs().front();
};

TEST_P(EngineOrphans, TheWalkReadsAnotherPageOnlyAfterAFullOne) {
  const int workingSetSize = GetParam();
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  std::vector<std::string> names;
  // F and the root's folder are stored as well, so 198 files give a working set of 200 and 197
  // files one of 199.
  for (int i = 0; i < workingSetSize - 2; ++i) names.push_back("f" + std::to_string(i));
  const auto children = index->seedChildren(folderID, names, V3ItemKind::file);
  // The lookup brings the ancestors along, which is how F and the root's folder get into the store
  // without any listing.
  const auto known = V3Client(recorder).items(children, true, 200);
  store->upsertKnown(std::vector<V3ItemRecord>(known.items.rbegin(), known.items.rend()));
  ASSERT_EQ(store->workingSet(std::nullopt, 1000).size(), static_cast<std::size_t>(workingSetSize));
  // Gives the walk something to find: one orphan that the agent no longer has.
  index->applyOriginBatch({V3OriginOp::deleteItem(children.front())});

  V3ProviderEngine::Setup setup;
  setup.store = store;
  setup.client = V3Client(recorder, "ios-test");
  V3ProviderEngine engine(std::move(setup));
  // Counted after the size check above, which reads the working set too and would otherwise appear
  // among the engine's pages.
  const auto readsBefore = store->workingSetPageSizes().size();
  EXPECT_GT(engine.confirmOrphans(), 0);

  const auto reads = store->workingSetPageSizes();
  const std::vector<std::int64_t> pages(reads.begin() + static_cast<std::ptrdiff_t>(readsBefore), reads.end());
  // The sizes are those of the pages returned. A page of 200 is full, so more may follow and a
  // second read finds nothing; a page of 199 is short and ends the walk.
  const std::vector<std::int64_t> expected =
      workingSetSize == 200 ? std::vector<std::int64_t>{200, 0} : std::vector<std::int64_t>{199};
  EXPECT_EQ(pages, expected);
  // The folder and its children were asked about; the root's own folder has no parent.
  std::vector<ItemID> asked;
  for (const auto& request : recorder->requests<V3ItemsRequest>(V3Route::items)) {
    asked.insert(asked.end(), request.ids.begin(), request.ids.end());
  }
  // The recording includes the setup lookup, but that named only the children. F's single mention
  // therefore comes from the walk, which asks about it once although it is the parent of every
  // file.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), root), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), folderID), 1);
  EXPECT_FALSE(store->item(children.front()));
  EXPECT_TRUE(store->item(children.back()));
}

// The two sizes lie on either side of the page boundary: exactly one full page, and one item less.
INSTANTIATE_TEST_SUITE_P(PageBoundaries, EngineOrphans, ::testing::Values(200, 199));

TEST(EngineOrphanWalk, ARootFolderIsNeverAnOrphanEvenUnderAFolderWithoutListing) {
  for (const bool sqlite : {false, true}) {
    SCOPED_TRACE(sqlite ? "SQLite" : "InMemory");
    const auto index = doublestest::makeIndex({"A", "B"});
    const auto recorder = std::make_shared<RecordingTransport>(
        [loopback = std::make_shared<V3LoopbackTransport>(index)](V3Route route, ByteView body, std::stop_token stop) {
          return loopback->exchange(route, body, std::move(stop));
        });
    // The first branch is converted explicitly so that both branches have a common type.
    std::shared_ptr<ProviderLocalIndex> store =
        sqlite ? std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0))
               : std::make_shared<InMemoryProviderLocalIndex>();
    const auto hello = index->hello();
    store->setRoots(hello.roots, hello.rootsVersion);
    // Root B's folder stored below root A's, whose listing the store never held: by parent alone
    // it would be an orphan.
    auto records = V3Client(recorder).items(index->rootItemIDs(), false, 200).items;
    ASSERT_EQ(records.size(), 2u);
    // Moves B's folder below A's in the stored record only; the agent's index keeps it as a root.
    records[1].parentID = records[0].itemID;
    store->upsertKnown(records);
    // These two checks prove the setup: A's folder has no listing and B's folder lies below it.
    // Without them a result of zero could simply mean there was nothing to find.
    ASSERT_EQ(store->listingState(records[0].itemID).state, ProviderListingState::unknown);
    ASSERT_EQ(store->item(records[1].itemID)->record.parentID, records[0].itemID);

    V3ProviderEngine::Setup setup;
    setup.store = store;
    setup.client = V3Client(recorder, "ios-test");
    V3ProviderEngine engine(std::move(setup));
    // The setup lookup has already used the items route, so the comparison starts from here.
    const auto itemsBefore = recorder->requests<V3ItemsRequest>(V3Route::items).size();
    // Zero changes alone could also mean that B was asked about and found. The unchanged request
    // count shows it was never asked.
    EXPECT_EQ(engine.confirmOrphans(), 0);
    EXPECT_EQ(recorder->requests<V3ItemsRequest>(V3Route::items).size(), itemsBefore);
  }
}

}  // namespace v3_provider_engine_revalidation_test
}  // namespace kestrova
