/*
 * Carries a listing, its errors and a few mutations across the borders between the agent's index,
 * the transport and the phone's store. A request goes through a transport's send into exchange,
 * which decodes it, asks the fake index and encodes either the result or the V3Error; the page
 * that comes back is written to a mocked store under the generation beginListing gave. The fakes
 * record budgets, locked folders and routes as they are called, so the later checks depend on the
 * calls made before them. Two short tests at the end cover stored integers and the linked SQLite
 * library.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/v3/AgentItemIndex.h"
#include "phone/store/ProviderLocalIndex.h"
#include "core/v3/V3Empty.h"
#include "core/v3/V3SQLiteLink.h"
#include "core/v3/V3Transport.h"

namespace kestrova {
namespace v3_seams_test {

// The identifier doubles as the name, and generation and seq are fixed at 1, so two records made
// from the same arguments are alike.
V3ItemRecord record(const char* id, const char* parent, V3ItemKind kind) {
  V3ItemRecord item{.itemID = ItemID(id), .parentID = ItemID(parent), .rootID = RootID("r"), .name = id, .kind = kind,
                    .generation = 1, .seq = 1};
  // Version 1 in epoch "ep" agrees with the record's seq and with the anchor the fake index
  // reports.
  if (kind != V3ItemKind::file) item.folderVersion = V3FolderVersion("ep", 1);
  return item;
}

// One folder "d" holding two files; everything else is unknown.
class FakeItemIndex final : public AgentItemIndex {
 public:
  using AgentItemIndex::items;
  using AgentItemIndex::list;
  using AgentItemIndex::search;

  // One entry for each call that carries a byte budget, in call order; hello, revalidate and
  // originURL leave no trace here.
  std::vector<std::int64_t> budgets;
  std::vector<std::vector<ItemID>> lockedFolders;
  // Raised before a mutation's body runs and lowered on both ways out, so 0 after a call means
  // nothing is still held.
  int heldLocks = 0;

  V3HelloResponse hello() override {
    return V3HelloResponse{.protocolVersion = 1, .epoch = "ep", .anchor = V3Anchor("ep", 1), .rootsVersion = 1};
  }
  V3ListResponse list(const V3ListRequest& request, std::int64_t maxPlaintextBytes) override {
    budgets.push_back(maxPlaintextBytes);
    // The limit is checked before the folder, so a request wrong in both gets the limit's error.
    // Its budget has been recorded by then, so refused listings count too.
    V3Limits::checkPageLimit(request.limit, V3Limits{}.listMax);
    if (request.folderID != ItemID("d")) throw V3Error::notFound(request.folderID);
    // Leaves nextCursor unset: this page is the whole listing, and the test looks for that absence
    // after the round trip.
    return V3ListResponse{.folder = record("d", "root", V3ItemKind::folder), .pageAnchor = V3Anchor("ep", 1),
                          .items = {record("a", "d", V3ItemKind::file), record("b", "d", V3ItemKind::file)}};
  }
  V3ItemsResponse items(const V3ItemsRequest&, std::int64_t maxPlaintextBytes) override {
    budgets.push_back(maxPlaintextBytes);
    return V3ItemsResponse{.items = {}, .missing = {}, .anchor = V3Anchor("ep", 1)};
  }
  V3ChangesResponse changes(const V3ChangesRequest&, std::int64_t maxPlaintextBytes) override {
    budgets.push_back(maxPlaintextBytes);
    return V3ChangesResponse{.changes = {}, .anchor = V3Anchor("ep", 1), .rootsVersion = 1};
  }
  V3RevalidateResponse revalidate(const V3RevalidateRequest&) override {
    return V3RevalidateResponse{.changed = {}, .missing = {}, .anchor = V3Anchor("ep", 1)};
  }
  V3SearchResponse search(const V3SearchRequest&, std::int64_t maxPlaintextBytes) override {
    budgets.push_back(maxPlaintextBytes);
    return V3SearchResponse{};
  }
  std::filesystem::path originURL(const ItemID& itemID) override {
    if (itemID != ItemID("a")) throw V3Error::notFound(itemID);
    return "/srv/root/d/a";
  }

 protected:
  // Takes no real lock: it notes the folders, counts the hold and gives the body a scripted
  // mutation. Being protected, it is reached in the test through AgentItemIndex::mutate.
  void runLocked(const std::vector<ItemID>& folders, const std::function<void(AgentIndexMutation&)>& body) override {
    // Answers with fixed effects and leaves the index untouched: created reports seq 2, moved 3
    // and deleted 4, while the index's own anchor stays at 1.
    struct Mutation final : AgentIndexMutation {
      V3MutationEffect created(const ItemID& parentID, const std::string&, V3ItemKind, const std::filesystem::path&) override {
        return V3MutationEffect{.op = V3ChangeOp::created, .itemID = ItemID("item-new"), .seq = 2,
                                .folders = {{parentID, V3FolderVersion("ep", 1), V3FolderVersion("ep", 2)}}};
      }
      V3MutationEffect replacedContent(const ItemID& itemID, const std::filesystem::path&) override {
        // Refuses whatever item it is given, which supplies the test with a body that throws while
        // the folders are locked.
        throw V3Error(V3ErrorCode::conflict, itemID, "contentsNotAllowed");
      }
      V3MutationEffect moved(const ItemID& itemID, const ItemID&, const std::string&) override {
        return V3MutationEffect{.op = V3ChangeOp::updated, .itemID = itemID, .seq = 3};
      }
      V3MutationEffect deleted(const ItemID& itemID) override {
        return V3MutationEffect{.op = V3ChangeOp::deleted, .itemID = itemID, .seq = 4};
      }
    } mutation;
    lockedFolders.push_back(folders);
    ++heldLocks;
    // The count must drop before the exception travels on, and it must travel on, or the caller
    // would take a refused mutation for a completed one.
    try {
      body(mutation);
    } catch (...) {
      --heldLocks;
      throw;
    }
    --heldLocks;
  }
};

// Answers in process as the agent's route handling would: decode, ask the index, wrap the answer.
class InProcessTransport final : public V3Transport {
 public:
  // Keeps a reference, so the index has to outlive the transport; the test declares the index
  // first for that order.
  explicit InProcessTransport(AgentItemIndex& index) : index_(index) {}
  std::vector<V3Route> routes;

  Bytes exchange(V3Route route, ByteView requestBody, std::stop_token) override {
    routes.push_back(route);
    switch (route) {
      case V3Route::list:
        // Decoding sits inside the lambda so that it runs within answer's try block: a V3Error
        // raised while decoding is wrapped just like one raised by the index.
        return answer<V3ListResponse>([&] { return index_.list(V3Protocol::decodeRequest<V3ListRequest>(requestBody)); });
      case V3Route::changes:
        return answer<V3ChangesResponse>(
            [&] { return index_.changes(V3Protocol::decodeRequest<V3ChangesRequest>(requestBody), 1000); });
      default:
        return bytesOf(R"({"error":{"code":"protocolUnsupported"}})");
    }
  }

 private:
  // Success and failure share the envelope V3Response<Result>, so the client can decode either
  // with the one type it asked for. Only V3Error becomes an answer; other exceptions leave
  // exchange as they are.
  template <class Result, class Work>
  static Bytes answer(Work work) {
    try {
      return V3Protocol::encode(V3Response<Result>(work()));
    } catch (const V3Error& error) {
      return V3Protocol::encode(V3Response<Result>(error));
    }
  }

  AgentItemIndex& index_;
};

// Answers a fixed text, to show how send() treats answers that are no envelope.
class CannedTransport final : public V3Transport {
 public:
  explicit CannedTransport(std::string answer) : answer_(std::move(answer)) {}
  Bytes exchange(V3Route, ByteView, std::stop_token) override { return bytesOf(answer_); }

 private:
  std::string answer_;
};

// Used below as a StrictMock, where a call without an expectation fails the test. The listing test
// expects beginListing and writePage and nothing else.
class MockProviderLocalIndex : public ProviderLocalIndex {
 public:
  MOCK_METHOD(std::optional<V3Anchor>, serverAnchor, (), (const, override));
  MOCK_METHOD(std::int64_t, fpSequence, (), (const, override));
  MOCK_METHOD(std::int64_t, fpFloor, (), (const, override));
  MOCK_METHOD(std::optional<ProviderStoredRoots>, roots, (), (const, override));
  MOCK_METHOD(std::vector<ProviderFPChange>, setRoots, (const std::vector<V3Root>&, std::int64_t), (override));
  MOCK_METHOD(std::optional<ProviderLocalItem>, item, (const ItemID&), (const, override));
  MOCK_METHOD(std::vector<ProviderLocalItem>, children,
              (const ItemID&, const std::optional<ProviderKeysetPosition>&, std::int64_t), (const, override));
  MOCK_METHOD(std::vector<ProviderLocalItem>, workingSet, (const std::optional<ProviderKeysetPosition>&, std::int64_t),
              (const, override));
  MOCK_METHOD(ProviderFolderListing, listingState, (const ItemID&), (const, override));
  MOCK_METHOD(std::int64_t, beginListing, (const ItemID&), (override));
  MOCK_METHOD(std::vector<ProviderFPChange>, writePage, (const V3ListResponse&, std::int64_t), (override));
  MOCK_METHOD(std::vector<ProviderFPChange>, apply, (const V3ChangesResponse&), (override));
  MOCK_METHOD(std::vector<ProviderFPChange>, upsertKnown, (const std::vector<V3ItemRecord>&), (override));
  MOCK_METHOD(std::vector<ProviderFPChange>, applyLocalEffect, (const V3MutationEffect&, const std::optional<ItemID>&),
              (override));
  MOCK_METHOD(std::vector<ProviderFPChange>, removeConfirmedMissing, (const std::vector<ItemID>&), (override));
  MOCK_METHOD(std::vector<V3FolderVersionClaim>, foldersToRevalidate, (std::int64_t), (const, override));
  MOCK_METHOD(void, markNeedsRevalidation, (bool), (override));
  MOCK_METHOD(std::vector<ItemID>, recordRevalidation, (const V3RevalidateResponse&, const std::vector<ItemID>&),
              (override));
  MOCK_METHOD(ProviderFPChangePage, fpChanges, (std::int64_t, std::int64_t), (const, override));
  MOCK_METHOD(void, setMaterialized, (const std::vector<ItemID>&, bool), (override));
  MOCK_METHOD(void, updateLocalState, (const ItemID&, SyncState, const std::optional<std::string>&), (override));
  MOCK_METHOD(std::vector<ItemID>, unconfirmedChildren, (const ItemID&, std::int64_t), (const, override));
};

TEST(V3Seams, AListingTravelsFromIndexThroughTransportIntoTheStore) {
  FakeItemIndex index;
  InProcessTransport transport(index);
  ::testing::StrictMock<MockProviderLocalIndex> store;

  // The client side: begin a listing, fetch the page over the transport, write it into the store.
  EXPECT_CALL(store, beginListing(ItemID("d"))).WillOnce(::testing::Return(7));
  // The values are arbitrary; they only have to come back unchanged from writePage.
  const std::vector<ProviderFPChange> written{{1, ItemID("a"), ProviderFPChange::Kind::updated},
                                              {2, ItemID("b"), ProviderFPChange::Kind::updated}};
  // Matches a page of two items together with generation 7, so items lost on the way or a wrong
  // generation show up as an unexpected call.
  EXPECT_CALL(store, writePage(::testing::Field(&V3ListResponse::items, ::testing::SizeIs(2)), 7))
      .WillOnce(::testing::Return(written));

  ProviderLocalIndex& localIndex = store;
  const std::int64_t generation = localIndex.beginListing(ItemID("d"));
  const auto page = transport.send<V3ListResponse>(V3Route::list, V3ListRequest{.folderID = ItemID("d")});
  EXPECT_EQ(page.nextCursor, std::nullopt);
  EXPECT_EQ(localIndex.writePage(page, generation), written);

  // Errors of the index come back as the same V3Error; refusals of the way raise their own kinds.
  try {
    // "nope" passes the limit check and fails on the folder. The error is encoded, decoded and
    // thrown again by send, and the comparison shows it equals the one the index raised.
    transport.send<V3ListResponse>(V3Route::list, V3ListRequest{.folderID = ItemID("nope")});
    ADD_FAILURE() << "listed an unknown folder";
  } catch (const V3Error& error) {
    EXPECT_EQ(error, V3Error::notFound(ItemID("nope")));
  }
  EXPECT_THROW(transport.send<V3ListResponse>(V3Route::list, V3ListRequest{.folderID = ItemID("d"), .limit = 1001}),
               V3Error);
  EXPECT_EQ(transport.send<V3ChangesResponse>(V3Route::changes, V3ChangesRequest{.since = V3Anchor("ep", 0)}).anchor,
            V3Anchor("ep", 1));
  // Refused requests count as well, because the route is noted before the answer is made: "d",
  // "nope" and the limit of 1001 give three lists, then one changes. So the limit was refused by
  // the index, not ahead of the transport.
  EXPECT_EQ(transport.routes, (std::vector<V3Route>{V3Route::list, V3Route::list, V3Route::list, V3Route::changes}));
  // An object with neither result nor error is no envelope, whereas the next case is an envelope
  // whose result has an anchor of the wrong shape; the two raise different exceptions.
  EXPECT_THROW(CannedTransport("{}").send<V3Empty>(V3Route::hello, V3Empty{}), V3WireFormatError);
  EXPECT_THROW(CannedTransport(R"({"result":{"anchor":1}})").send<V3ChangesResponse>(V3Route::changes, V3Empty{}),
               JsonError);

  // The short forms pass the default budget, also when called on the implementation's own type.
  AgentItemIndex& agentIndex = index;
  // The listings and the changes request above have already left their budgets here.
  index.budgets.clear();
  agentIndex.list(V3ListRequest{.folderID = ItemID("d")});
  agentIndex.items(V3ItemsRequest{});
  agentIndex.search(V3SearchRequest{});
  index.search(V3SearchRequest{}, 77);
  // The three short forms each pass 524288 (512 * 1024); the explicit 77 arrives as given.
  EXPECT_EQ(index.budgets, (std::vector<std::int64_t>{524288, 524288, 524288, 77}));
  EXPECT_EQ(agentIndex.originURL(ItemID("a")), std::filesystem::path("/srv/root/d/a"));
  EXPECT_THROW(agentIndex.originURL(ItemID("item-unknown")), V3Error);

  // mutate hands back the body's value, and its locks are released when the body throws.
  const V3MutationEffect effect = agentIndex.mutate({ItemID("d")}, [](AgentIndexMutation& mutation) {
    return mutation.created(ItemID("d"), "new.txt", V3ItemKind::file, "/srv/root/d/new.txt");
  });
  EXPECT_EQ(effect.folders.at(0).after, V3FolderVersion("ep", 2));
  EXPECT_THROW(agentIndex.mutate({ItemID("d")},
                                 [](AgentIndexMutation& mutation) { mutation.replacedContent(ItemID("d"), "/srv/root/d"); }),
               V3Error);
  EXPECT_EQ(index.heldLocks, 0);
  // The mutation that threw is counted too, since the folders are noted before the body runs.
  EXPECT_EQ(index.lockedFolders.size(), 2u);
}

// Tries values just outside the known ones, 4 and -1 for the listing state and 2 for the change
// kind: they give nullopt instead of being cast to a case that does not exist.
TEST(ProviderLocalIndexValues, StoredIntegersConvertBackOnlyForKnownCases) {
  EXPECT_EQ(providerListingStateFromRawValue(3), ProviderListingState::complete);
  EXPECT_EQ(providerListingStateFromRawValue(0), ProviderListingState::unknown);
  EXPECT_EQ(providerListingStateFromRawValue(4), std::nullopt);
  EXPECT_EQ(providerListingStateFromRawValue(-1), std::nullopt);
  EXPECT_EQ(ProviderFPChange::kindFromRawValue(1), ProviderFPChange::Kind::deleted);
  EXPECT_EQ(ProviderFPChange::kindFromRawValue(2), std::nullopt);
  EXPECT_EQ(ProviderLocalIndexError(ProviderLocalIndexError::Case::staleListing),
            ProviderLocalIndexError(ProviderLocalIndexError::Case::staleListing));
  EXPECT_STREQ(ProviderLocalIndexError(ProviderLocalIndexError::Case::fpAnchorExpired).what(), "fpAnchorExpired");
}

TEST(V3SQLiteLink, TheLinkedLibraryWorks) {
  EXPECT_TRUE(V3SQLiteLink::selfTest());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: "3.40" gives 0, "13.0" gives npos.
  EXPECT_EQ(V3SQLiteLink::libraryVersion().rfind("3.", 0), 0u);
}

}  // namespace v3_seams_test
}  // namespace kestrova
