/*
 * Checks how V3ProviderEngine pages folders, the working set and single items for a host, first
 * from an agent and later from its own store. A request runs from the engine through V3Client to
 * the recording transport, whose handler can throw, refuse a list cursor or run a hook before the
 * loopback transport answers from the in-memory index. Tests seed that same index, so the agent
 * knows new items at once. The recorded requests then tell whether a page came from the agent or
 * the store. The suite runs once for each of two store kinds.
 */
#include <gtest/gtest.h>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/ProviderLocalIndexError.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3ListRequest.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_enumeration_test {

using v3clienttest::failureOf;
using v3clienttest::RecordingTransport;

std::vector<std::string> names(const V3EnumerationPage& page) {
  std::vector<std::string> result;
  for (const auto& item : page.items) result.push_back(item.record.name);
  return result;
}

// An engine over the loopback transport and an in-memory agent index, against the store named by
// the parameter. The agent's answers to list can be refused or preceded by a hook.
struct EngineEnumeration : ::testing::TestWithParam<bool> {
  // Members are initialised in the order they are declared, and later ones read earlier ones: the
  // loopback needs the index, and makeEngine needs the recorder and the store. Keep that order
  // when adding a member.
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  // While set, this is thrown for whatever route is asked, before the hook or the loopback runs.
  std::optional<V3TransportError> unreachable;
  // Number of list requests still to be refused; the handler counts it down, so 1 refuses the next
  // request and lets a retry through.
  int cursorRefusals = 0;
  // Starts as a lambda that does nothing because the handler calls it without a check, and calling
  // an empty std::function throws.
  std::function<void()> beforeList = [] {};
  std::shared_ptr<RecordingTransport> recorder =
      std::make_shared<RecordingTransport>([this](V3Route route, ByteView body, std::stop_token stop) {
        if (unreachable) throw *unreachable;
        if (route == V3Route::list) {
          beforeList();
          if (cursorRefusals > 0) {
            --cursorRefusals;
            // The refusal is encoded as a normal V3 response carrying an error, so it reaches the
            // engine as an answer from the agent and not as a transport failure.
            return V3Protocol::encode(V3Response<V3ListResponse>(V3Error(V3ErrorCode::cursorInvalid)));
          }
        }
        // The member is read at the time of the call, so an engine built before serve() talks to
        // the new agent afterwards.
        return loopback->exchange(route, body, std::move(stop));
      });
  // The cast gives the conditional one common type; the two stores' own pointer types do not
  // convert to each other.
  std::shared_ptr<ProviderLocalIndex> store =
      GetParam() ? std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0))
                 : std::make_shared<InMemoryProviderLocalIndex>();
  // With a limit of 3, a folder of five children takes two list requests, of 3 and 2 items, so the
  // tests get a remote page token from a small folder.
  std::unique_ptr<V3ProviderEngine> engine = makeEngine(3);
  // Belongs to the first index; serve() does not update it, and the tests that call serve() do
  // without it.
  ItemID root = index->rootItemIDs().front();
  int workingSetSignals = 0;

  // Serves another agent index from now on.
  void serve(std::vector<std::string> rootNames) {
    // The index has to be replaced first, since the new loopback is built over it. Call this
    // before the engine's first request, or the store keeps items of the earlier agent.
    index = doublestest::makeIndex(std::move(rootNames));
    loopback = std::make_shared<V3LoopbackTransport>(index);
  }
  // The new engine shares the store and the recorder with the one it replaces, so stored listings
  // and recorded requests carry over; only the page limit differs.
  std::unique_ptr<V3ProviderEngine> makeEngine(std::int64_t listPageLimit) {
    V3ProviderEngine::Setup setup;
    setup.store = store;
    setup.client = V3Client(recorder, "ios-test");
    setup.configuration.listPageLimit = listPageLimit;
    auto made = std::make_unique<V3ProviderEngine>(std::move(setup));
    made->onWorkingSetChanged = [this] { ++workingSetSignals; };
    return made;
  }
  std::vector<V3ListRequest> listRequests() const { return recorder->requests<V3ListRequest>(V3Route::list); }
  V3EnumerationPage folder(const ItemID& folderID, const V3PageToken& token, std::int64_t size = 100) {
    return engine->enumerate(V3EngineContainer::folder(folderID), token, size);
  }
};

// Five children at an agent limit of 3 arrive as 3 and 2 although the host asks for 1. Once the
// second page has completed the listing, the host's size takes over.
TEST_P(EngineEnumeration, ANeverListedFolderIsListedFromTheAgentThenServedFromTheStore) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  index->seedChildren(folderID, {"a", "b", "c", "d", "e"}, V3ItemKind::file);

  // The agent's page size (listPageLimit 3) decides, not the host's.
  const auto first = folder(folderID, V3PageToken::first(), 1);
  EXPECT_EQ(names(first), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(first.nextPage && first.nextPage->asRemote());
  EXPECT_EQ(listRequests().back().limit, 3);
  EXPECT_FALSE(listRequests().back().cursor.has_value());

  // Continuing with the remote token fetches the rest; no next page means that the folder is now
  // listed completely.
  const auto second = folder(folderID, *first.nextPage, 1);
  EXPECT_EQ(names(second), (std::vector<std::string>{"d", "e"}));
  EXPECT_FALSE(second.nextPage.has_value());
  // Taken after the listing is complete, so an equal count at the end proves that the store pages
  // sent no list request.
  const std::size_t requests = listRequests().size();

  // Listed completely: pages come from the store, a full page carries a local token.
  std::vector<std::string> seen;
  std::optional<V3PageToken> token = V3PageToken::first();
  std::vector<std::size_t> sizes;
  // Five items in steps of 2 give pages of 2, 2 and 1. The short last page carries no token, which
  // ends the loop; a token there would show up as a fourth size.
  while (token) {
    const auto page = folder(folderID, *token, 2);
    for (const auto& name : names(page)) seen.push_back(name);
    sizes.push_back(page.items.size());
    if (page.nextPage) {
      EXPECT_TRUE(page.nextPage->asLocal());
    }
    token = page.nextPage;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(listRequests().size(), requests);
}

// Compares the joined host pages with the agent's own listing, so an item that is lost, doubled or
// out of order at a page border fails the test.
TEST_P(EngineEnumeration, HostPagesOfALargeFolderGiveExactlyTheAgentsListing) {
  std::vector<std::string> childNames;
  for (int number = 0; number < 10000; ++number) childNames.push_back("file " + std::to_string(number));
  const auto folderID = index->seedChildren(root, {"Large"}, V3ItemKind::folder).front();
  index->seedChildren(folderID, childNames, V3ItemKind::file);
  // At 1000 items a request the 10000 children take 10 requests; the fixture's limit of 3 would
  // need 3334.
  engine = makeEngine(1000);

  std::vector<std::string> agentListing;
  std::optional<V3Cursor> cursor;
  // The expected order is read from the index and not from childNames, because unpadded numbers
  // need not sort in the order they were made. These calls bypass the recorder and do not count
  // below.
  do {
    const auto page = index->list(V3ListRequest{.folderID = folderID, .cursor = cursor, .limit = 1000});
    for (const auto& record : page.items) agentListing.push_back(record.name);
    cursor = page.nextCursor;
  } while (cursor);

  // Twice: first while the folder is listed from the agent, then from the store alone.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> seen;
    std::optional<V3PageToken> token = V3PageToken::first();
    while (token) {
      const auto page = folder(folderID, *token, 200);
      for (const auto& name : names(page)) seen.push_back(name);
      token = page.nextPage;
    }
    EXPECT_EQ(seen, agentListing) << "pass " << pass;
  }
  // All ten requests belong to the first pass; the second one, in steps of 200, adds none.
  EXPECT_EQ(listRequests().size(), 10u);
}

// Sizes of 0 and -4 are raised to 1, so a host cannot get an empty page that makes no progress. A
// size of 5000 is accepted and returns the three children there are.
TEST_P(EngineEnumeration, HostPageSizesAreClampedToOneAndAThousand) {
  index->seedChildren(root, {"a", "b", "c"}, V3ItemKind::file);
  engine = makeEngine(1000);
  // The host's size counts only for pages read from the store, so the root has to be listed before
  // the sizes below can be tested.
  folder(root, V3PageToken::first());  // lists the root completely
  EXPECT_EQ(folder(root, V3PageToken::first(), 0).items.size(), 1u);
  EXPECT_EQ(folder(root, V3PageToken::first(), -4).items.size(), 1u);
  EXPECT_EQ(folder(root, V3PageToken::first(), 5000).items.size(), 3u);
}

TEST_P(EngineEnumeration, AStaleRemoteTokenRestartsTheListing) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  index->seedChildren(folderID, {"a", "b", "c", "d", "e"}, V3ItemKind::file);
  const auto first = folder(folderID, V3PageToken::first());
  ASSERT_TRUE(first.nextPage);
  const auto* remote = first.nextPage->asRemote();
  // The cursor is still the agent's own, but the generation is one behind the current listing. The
  // engine must drop both and ask for the first page, as the request without a cursor shows.
  const auto stale = V3PageToken::remote(remote->cursor, remote->listingGeneration - 1);
  const auto restarted = folder(folderID, stale);
  EXPECT_EQ(names(restarted), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(listRequests().back().cursor.has_value());
}

// Covers two reasons for a restart, a cursor the agent refuses and a listing overtaken in the
// store. In both cases one failure is hidden by starting over, while a second in a row reaches the
// host.
TEST_P(EngineEnumeration, ARefusedCursorOrAStaleListingRestartsOnceOnly) {
  const auto folders = index->seedChildren(root, {"F", "G", "H"}, V3ItemKind::folder);
  for (const auto& folderID : folders) index->seedChildren(folderID, {"a", "b", "c", "d", "e"}, V3ItemKind::file);
  const auto first = folder(folders[0], V3PageToken::first());

  // The continuation uses up the refusal, and the restart that follows is answered with the first
  // page.
  cursorRefusals = 1;
  const auto restarted = folder(folders[0], *first.nextPage);
  EXPECT_EQ(names(restarted), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(listRequests().back().cursor.has_value());
  // Now the continuation and the restart are both refused, so the agent's error comes out instead
  // of a third attempt.
  cursorRefusals = 2;
  EXPECT_EQ(doublestest::refusal([&] { folder(folders[0], *restarted.nextPage); }).code, V3ErrorCode::cursorInvalid);

  // Another listing of the folder begins while the page is on its way: the page is stale.
  int racingListings = 1;
  ItemID racedFolder = folders[1];
  // Starting a listing in the store from inside the request makes the engine's own listing
  // outdated before its page arrives. The hook refers to locals of this test and must not run
  // after the body ends.
  beforeList = [&] {
    // The count is lowered on each call, also below zero: from 1 the first request is raced and
    // the second is not.
    if (racingListings-- > 0) store->beginListing(racedFolder);
  };
  const std::size_t before = listRequests().size();
  EXPECT_EQ(names(folder(racedFolder, V3PageToken::first())), (std::vector<std::string>{"a", "b", "c"}));
  // One request for the page that went stale and one for the retry.
  EXPECT_EQ(listRequests().size(), before + 2);

  // The count has dropped below zero by now, so it is set anew. Two races spoil the first attempt
  // and its retry, and the store's staleListing error gets through.
  racingListings = 2;
  racedFolder = folders[2];
  EXPECT_EQ(failureOf<ProviderLocalIndexError>([&] { folder(racedFolder, V3PageToken::first()); }),
            ProviderLocalIndexError(ProviderLocalIndexError::Case::staleListing));
}

// Listing the root brings F into the store. When the agent then no longer knows F, asking for its
// children must remove the stored record as well as fail.
TEST_P(EngineEnumeration, AFolderDeletedOnTheAgentLeavesTheStore) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  folder(root, V3PageToken::first());
  ASSERT_TRUE(store->item(folderID).has_value());
  // Read after the root has been listed, so that signals from that listing do not count towards
  // the single one expected for the removal.
  const int signalsBefore = workingSetSignals;
  doublestest::deleted(*index, folderID);
  EXPECT_EQ(failureOf<V3EngineError>([&] { folder(folderID, V3PageToken::first()); }),
            V3EngineError::noSuchItem(folderID));
  EXPECT_FALSE(store->item(folderID).has_value());
  EXPECT_EQ(workingSetSignals, signalsBefore + 1);
}

TEST_P(EngineEnumeration, FailuresReachingTheAgentAreMappedForTheHost) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  struct Case {
    V3TransportError failure;
    V3EngineError expected;
  };
  // Repair and version trouble keep their own meaning for the host, while a timeout and an HTTP
  // 502 both become serverUnreachable. The folder has not been listed, so each attempt has to go
  // to the agent.
  const Case cases[] = {
      {V3TransportError(V3TransportError::Case::needsRepair), V3EngineError(V3EngineError::Case::needsRepair)},
      {V3TransportError(V3TransportError::Case::originTooOld), V3EngineError(V3EngineError::Case::originTooOld)},
      {V3TransportError(V3TransportError::Case::timedOut), V3EngineError(V3EngineError::Case::serverUnreachable)},
      {V3TransportError::httpStatus(502), V3EngineError(V3EngineError::Case::serverUnreachable)},
  };
  for (const auto& c : cases) {
    unreachable = c.failure;
    EXPECT_EQ(failureOf<V3EngineError>([&] { folder(folderID, V3PageToken::first()); }), c.expected) << c.failure.what();
  }
  // An unauthorized answer is passed on unchanged as a transport error; the member that triggers
  // it also serves as the expected value.
  unreachable = V3TransportError(V3TransportError::Case::unauthorized);
  EXPECT_EQ(failureOf<V3TransportError>([&] { folder(folderID, V3PageToken::first()); }), unreachable);
}

TEST_P(EngineEnumeration, ItemComesFromTheStoreOrTheAgentAndIsNoSuchItemWhileUnreachable) {
  const auto folderID = index->seedChildren(root, {"F"}, V3ItemKind::folder).front();
  const auto fileID = index->seedChildren(folderID, {"deep.txt"}, V3ItemKind::file).front();
  const ItemID unknown("item-unknown");

  unreachable = V3TransportError(V3TransportError::Case::timedOut);
  // Unlike a folder listing, a lookup of a single item reports a timeout as noSuchItem and not as
  // serverUnreachable.
  EXPECT_EQ(failureOf<V3EngineError>([&] { engine->item(fileID); }), V3EngineError::noSuchItem(fileID));
  unreachable.reset();

  EXPECT_EQ(engine->item(fileID).record.name, "deep.txt");
  EXPECT_TRUE(store->item(folderID).has_value()) << "ancestors are stored too";
  EXPECT_GT(workingSetSignals, 0);
  // Counts requests on all routes, so the second lookup is shown to need no request of any kind.
  const std::size_t requests = recorder->routes().size();
  EXPECT_EQ(engine->item(fileID).record.name, "deep.txt");
  EXPECT_EQ(recorder->routes().size(), requests);

  // The agent can be reached here and does not know the ID, which gives the same error as the
  // timeout above.
  EXPECT_EQ(failureOf<V3EngineError>([&] { engine->item(unknown); }), V3EngineError::noSuchItem(unknown));
}

TEST_P(EngineEnumeration, WithOneRootTheTopIsItsFolderAndTheWorkingSetNeverShowsIt) {
  index->seedChildren(root, {"a", "b"}, V3ItemKind::file);
  const auto top = engine->enumerate(V3EngineContainer::root(), V3PageToken::first(), 100);
  EXPECT_EQ(names(top), (std::vector<std::string>{"a", "b"}));
  // Puts the root folder's own record into the store, so that its absence from the working set
  // comes from being taken out. The list answer carries that record beside its items, hence the
  // limit of 1.
  store->upsertKnown({index->list(V3ListRequest{.folderID = root, .cursor = std::nullopt, .limit = 1}).folder});
  // The working set treats a remote token like the first page, so both tokens give the same items.
  for (const auto& token : {V3PageToken::first(), V3PageToken::remote(*V3Cursor::fromRawValue("c"), 1)}) {
    const auto workingSet = engine->enumerate(V3EngineContainer::workingSet(), token, 100);
    EXPECT_EQ(names(workingSet), (std::vector<std::string>{"a", "b"}));
  }
  // The page token comes from the last item before the root folder is taken out.
  const auto firstPage = engine->enumerate(V3EngineContainer::workingSet(), V3PageToken::first(), 1);
  // At size 1 the one item read may be the root folder itself, which leaves the page empty. The
  // token must still be there, or the host would stop before reaching a and b.
  ASSERT_TRUE(firstPage.nextPage && firstPage.nextPage->asLocal());
}

// The host asks for 1 item and still gets both roots, because this page ignores the size and has
// no successor. With two roots none is flattened, so the working set shows the root folders too.
TEST_P(EngineEnumeration, WithSeveralRootsTheTopIsOneFinalPageOfRootFoldersInTheStoresOrder) {
  serve({"Alpha", "Beta"});
  const auto top = engine->enumerate(V3EngineContainer::root(), V3PageToken::first(), 1);
  EXPECT_EQ(names(top), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_FALSE(top.nextPage.has_value());
  const auto workingSet = engine->enumerate(V3EngineContainer::workingSet(), V3PageToken::first(), 100);
  EXPECT_EQ(names(workingSet), (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_P(EngineEnumeration, AnAgentWithoutRootsGivesAnEmptyTopAfterOneHello) {
  serve({});
  const auto top = engine->enumerate(V3EngineContainer::root(), V3PageToken::first(), 10);
  EXPECT_TRUE(top.items.empty());
  EXPECT_FALSE(top.nextPage.has_value());
  // Comparing the whole route list also rules out a list or items request after the hello.
  EXPECT_EQ(recorder->routes(), std::vector<V3Route>{V3Route::hello});
}

// The parameter picks the store, and the generator turns it into a readable suffix of the test
// name; GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(BothStores, EngineEnumeration, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& store) { return store.param ? "SQLite" : "InMemory"; });

}  // namespace v3_provider_engine_enumeration_test
}  // namespace kestrova
