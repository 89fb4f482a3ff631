/*
 * Checks the in-memory provider store, which merges records from listings, the change feed and
 * local mutations into one set of items and logs the resulting changes. Listings follow a fixed
 * protocol: `beginListing` hands out a generation, `writePage` must present it, and the listing
 * becomes complete once its last page is written and the feed has reached the highest page anchor.
 * Seqs and tombstones decide whether an incoming record is newer than what is held. The helpers
 * below build records, pages and feeds in epoch "ep1", and tests compare the returned changes and
 * the state left in the store.
 */
#include "phone/doubles/InMemoryProviderLocalIndex.h"

#include <gtest/gtest.h>

#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {
namespace in_memory_provider_local_index_test {

using Kind = ProviderFPChange::Kind;

const RootID rootID("root-1-00000000");
const ItemID rootItem("item-root");

// The identifier doubles as the name, so sort order follows it too. `seq` and `versionSeq` are
// independent: the first orders records of the folder, the second is the version that revalidation
// claims quote.
V3ItemRecord folderRecord(const std::string& id, std::optional<std::string> parent, std::int64_t seq,
                          std::int64_t versionSeq = 1) {
  return V3ItemRecord{.itemID = ItemID(id),
                      .parentID = parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt,
                      .rootID = rootID,
                      .name = id,
                      .kind = V3ItemKind::folder,
                      .seq = seq,
                      .childCount = 0,
                      .folderVersion = V3FolderVersion("ep1", versionSeq)};
}

// An empty name means that the identifier is used as the name. Tests pass a different name to see
// whether a record at a given seq was taken or ignored.
V3ItemRecord fileRecord(const std::string& id, const std::string& parent, std::int64_t seq, std::string name = "") {
  return V3ItemRecord{.itemID = ItemID(id),
                      .parentID = ItemID(parent),
                      .rootID = rootID,
                      .name = name.empty() ? id : name,
                      .kind = V3ItemKind::file,
                      .seq = seq};
}

V3ListResponse page(const V3ItemRecord& folder, std::vector<V3ItemRecord> items, std::int64_t anchorSeq,
                    std::optional<V3Cursor> next = std::nullopt) {
  return V3ListResponse{.folder = folder, .pageAnchor = V3Anchor("ep1", anchorSeq), .items = std::move(items), .nextCursor = next};
}

// With no changes this just moves the feed anchor, which is how tests let a listing complete.
// Passing another epoch gives an anchor that does not count towards "ep1" pages.
V3ChangesResponse feed(std::vector<V3Change> changes, std::int64_t anchorSeq, std::string epoch = "ep1") {
  return V3ChangesResponse{.changes = std::move(changes), .anchor = V3Anchor(std::move(epoch), anchorSeq), .rootsVersion = 1};
}

// Seq and parent are copied from the record, so the change and the item it carries cannot
// disagree. Only the previous parent has to be given.
V3Change changed(V3ChangeOp op, const V3ItemRecord& record, std::optional<ItemID> previousParent = std::nullopt) {
  return V3Change{.op = op, .itemID = record.itemID, .seq = record.seq, .parentID = record.parentID,
                  .previousParentID = std::move(previousParent), .item = record};
}

// Reduces changes to identifier and kind in their original order, so expectations cover order and
// repeats but not log positions.
std::vector<std::pair<std::string, Kind>> logged(const std::vector<ProviderFPChange>& changes) {
  std::vector<std::pair<std::string, Kind>> result;
  for (const auto& change : changes) result.emplace_back(change.itemID.rawValue(), change.kind);
  return result;
}

// Its presence on a page says that more pages follow, which keeps the listing open.
V3Cursor cursor() { return *V3Cursor::fromRawValue("next"); }

struct ProviderStore : ::testing::Test {
  InMemoryProviderLocalIndex store;
  V3ItemRecord root = folderRecord("item-root", std::nullopt, 1);

  // A held, complete listing of the root with the given children.
  void listRoot(std::vector<V3ItemRecord> children, std::int64_t anchorSeq = 1) {
    // The feed has to reach the anchor first. The single page written next is then already
    // covered, and the listing is complete as soon as it is written.
    store.apply(feed({}, anchorSeq));
    store.writePage(page(root, std::move(children), anchorSeq), store.beginListing(rootItem));
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_EQ(store.listingState(rootItem).state, ProviderListingState::complete);
  }
};

TEST_F(ProviderStore, ARecordIsTakenOnlyAboveTheStoredSeqAndTheTombstone) {
  listRoot({});
  // An item seen for the first time is logged as updated; the log has no separate kind for it in
  // this check.
  EXPECT_EQ(logged(store.upsertKnown({fileRecord("a", "item-root", 5)})), (std::vector{std::pair{std::string("a"), Kind::updated}}));
  // Equal is not enough: at stored seq 5, records at 5 and 4 are both ignored and the name stays
  // "a", while 6 is taken.
  EXPECT_TRUE(store.upsertKnown({fileRecord("a", "item-root", 5, "renamed")}).empty());
  EXPECT_TRUE(store.upsertKnown({fileRecord("a", "item-root", 4, "renamed")}).empty());
  EXPECT_EQ(store.item(ItemID("a"))->record.name, "a");
  // A higher seq is taken.
  EXPECT_EQ(store.upsertKnown({fileRecord("a", "item-root", 6, "renamed")}).size(), 1u);

  // A deletion of an item never stored still leaves its tombstone.
  const V3Change gone{.op = V3ChangeOp::deleted, .itemID = ItemID("b"), .seq = 10, .parentID = rootItem};
  // No change is reported because nothing was held, but the tombstone at 10 then blocks a record
  // at 10 and lets one at 11 through.
  EXPECT_TRUE(store.apply(feed({gone}, 10)).empty());
  EXPECT_EQ(store.tombstoneSeq(ItemID("b")), 10);
  EXPECT_TRUE(store.upsertKnown({fileRecord("b", "item-root", 10)}).empty());
  EXPECT_EQ(store.upsertKnown({fileRecord("b", "item-root", 11)}).size(), 1u);
  // A delete at or below the stored seq changes nothing.
  EXPECT_TRUE(store.apply(feed({V3Change{.op = V3ChangeOp::deleted, .itemID = ItemID("b"), .seq = 11, .parentID = rootItem}}, 11)).empty());
  EXPECT_TRUE(store.item(ItemID("b")));
}

TEST_F(ProviderStore, APageThatDoesNotBelongWritesNothingAndAStalePageIsRefused) {
  const std::int64_t first = store.beginListing(rootItem);
  // The first record does belong to the root and only the second names another parent. The item
  // count of 0 checked below shows that the page is judged as a whole before anything is written.
  const V3ListResponse foreign = page(root, {fileRecord("a", "item-root", 2), fileRecord("b", "item-other", 2)}, 3);
  const V3ListResponse fileFolder = page(fileRecord("item-root", "x", 2), {}, 3);
  for (const auto* wrong : {&foreign, &fileFolder}) {
    try {
      store.writePage(*wrong, first);
      ADD_FAILURE() << "page taken";
    } catch (const ProviderLocalIndexError& error) {
      EXPECT_EQ(error, ProviderLocalIndexError(ProviderLocalIndexError::Case::pageMismatch));
    }
  }
  EXPECT_EQ(store.knownItemCount(), 0);
  EXPECT_EQ(store.fpSequence(), 0);

  // True only for the exact stale error. A page that is accepted, or refused for a mismatch, gives
  // false and fails the expectation.
  const auto stale = [&](const V3ListResponse& listed, std::int64_t generation) {
    try {
      store.writePage(listed, generation);
    } catch (const ProviderLocalIndexError& error) {
      return error == ProviderLocalIndexError(ProviderLocalIndexError::Case::staleListing);
    }
    return false;
  };
  // No listing was ever begun for this folder, so no generation fits it.
  EXPECT_TRUE(stale(page(folderRecord("item-never", "item-root", 1), {}, 1), 1));
  // Beginning again supersedes the earlier listing: pages still arriving under `first` are refused
  // from here on.
  const std::int64_t second = store.beginListing(rootItem);
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(stale(page(root, {}, 1, cursor()), first));
  // A page without a cursor ends the listing, so the same generation is refused on the next write.
  // The state remains partial because no feed has reached the page's anchor 1.
  store.writePage(page(root, {}, 1), second);
  EXPECT_TRUE(stale(page(root, {}, 1), second));
  EXPECT_EQ(store.listingState(rootItem), (ProviderFolderListing{ProviderListingState::partial, second, std::nullopt}));
}

TEST_F(ProviderStore, AListingCompletesOnlyWhenTheFeedReachesItsHighestPageAnchor) {
  const std::int64_t generation = store.beginListing(rootItem);
  // The cursor keeps the generation open for a second page. The highest anchor is now 9 and
  // remains so when the last page arrives at 7, so feeds are measured against 9: one at 8 falls
  // short.
  store.writePage(page(folderRecord("item-root", std::nullopt, 1, 4), {fileRecord("a", "item-root", 2)}, 9, cursor()), generation);
  // A later page read at an older anchor leaves the highest one in place.
  store.writePage(page(folderRecord("item-root", std::nullopt, 1, 4), {}, 7), generation);
  EXPECT_EQ(store.listingState(rootItem).state, ProviderListingState::partial);

  store.apply(feed({}, 8));
  EXPECT_EQ(store.listingState(rootItem).state, ProviderListingState::partial);
  // 20 is above 9 but belongs to another epoch, and seqs of different epochs are not comparable.
  store.apply(feed({}, 20, "ep2"));
  EXPECT_EQ(store.listingState(rootItem).state, ProviderListingState::partial);
  store.markNeedsRevalidation(true);
  // Reaching exactly 9 is enough. Completion also adopts the version from the pages' folder record
  // and clears the revalidation mark set just before.
  store.apply(feed({}, 9));
  EXPECT_EQ(store.listingState(rootItem).state, ProviderListingState::complete);
  EXPECT_EQ(store.serverVersion(rootItem), V3FolderVersion("ep1", 4));
  EXPECT_FALSE(store.needsRevalidation(rootItem));

  // A new listing keeps the version, the mark and what the last complete listing confirmed.
  store.markNeedsRevalidation(false);
  EXPECT_EQ(store.beginListing(rootItem), generation + 1);
  EXPECT_EQ(store.serverVersion(rootItem), V3FolderVersion("ep1", 4));
  EXPECT_TRUE(store.needsRevalidation(rootItem));
  EXPECT_EQ(store.foldersToRevalidate(10), (std::vector<V3FolderVersionClaim>{{rootItem, V3FolderVersion("ep1", 4)}}));
  EXPECT_TRUE(store.foldersToRevalidate(0).empty());
  const V3RevalidateResponse answer{.changed = {{rootItem, V3FolderVersion("ep1", 5)}}, .missing = {}, .anchor = V3Anchor("ep1", 9)};
  // The unknown folder was asked about but does not appear in the result. The mark on the root is
  // lifted although its version was reported as changed: having an answer is what counts.
  EXPECT_EQ(store.recordRevalidation(answer, {rootItem, ItemID("item-unknown")}), std::vector<ItemID>{rootItem});
  EXPECT_FALSE(store.needsRevalidation(rootItem));
}

TEST_F(ProviderStore, ChildrenNeitherListedNorConfirmedAreUnconfirmed) {
  listRoot({});
  store.upsertKnown({fileRecord("kept", "item-root", 3), fileRecord("stale", "item-root", 3)});
  // Brings the feed to 3 so that the page below, also read at 3, completes the listing at once.
  store.apply(feed({}, 3));
  const std::int64_t generation = store.beginListing(rootItem);
  // "kept" comes at the seq the store holds: not rewritten, still confirmed.
  EXPECT_TRUE(store.writePage(page(root, {fileRecord("kept", "item-root", 3)}, 3), generation).empty());
  // "stale" was stored under the root but the completed listing did not mention it. It is only a
  // candidate for removal; the store keeps it until `removeConfirmedMissing` is called.
  EXPECT_EQ(store.unconfirmedChildren(rootItem, 10), std::vector<ItemID>{ItemID("stale")});
  EXPECT_TRUE(store.unconfirmedChildren(rootItem, 0).empty());
  EXPECT_EQ(logged(store.removeConfirmedMissing({ItemID("stale")})), (std::vector{std::pair{std::string("stale"), Kind::deleted}}));
  // The item's seq and the feed anchor are both 3 here, so the number alone does not show which of
  // them the tombstone follows.
  EXPECT_EQ(store.tombstoneSeq(ItemID("stale")), 3);
}

TEST_F(ProviderStore, TheChangeLogKeepsItsRetentionAndRaisesItsFloor) {
  InMemoryProviderLocalIndex log(100);
  log.setFPRetention(2);
  // Starting from 100, the three changes get 101, 102 and 103. Retention 2 drops 101, and the
  // floor rises to 101, the last position dropped.
  log.upsertKnown({fileRecord("a", "p", 1), fileRecord("b", "p", 1), fileRecord("c", "p", 1)});
  EXPECT_EQ(log.fpSequence(), 103);
  EXPECT_EQ(log.fpFloor(), 101);
  // A reader at 100 would miss the dropped change 101, so the call throws instead of returning a
  // list with a gap. A reader at 101 has already seen it and gets 102 and 103.
  EXPECT_THROW(log.fpChanges(100, 10), ProviderLocalIndexError);
  const auto both = log.fpChanges(101, 10);
  EXPECT_EQ(logged(both.changes), (std::vector{std::pair{std::string("b"), Kind::updated}, std::pair{std::string("c"), Kind::updated}}));
  EXPECT_FALSE(both.moreComing);
  const auto one = log.fpChanges(101, 1);
  EXPECT_EQ(one.changes.size(), 1u);
  EXPECT_TRUE(one.moreComing);
  EXPECT_TRUE(log.fpChanges(103, 5).changes.empty());

  // With nothing retained, the change for "d" takes 104 and the floor rises with it. A reader
  // standing exactly on the floor still gets an empty answer, not an error.
  log.setFPRetention(0);
  log.upsertKnown({fileRecord("d", "p", 1)});
  EXPECT_EQ(log.fpFloor(), 104);
  EXPECT_TRUE(log.fpChanges(104, 10).changes.empty());
}

TEST_F(ProviderStore, AnItemMovedOutOfEverythingKnownLeavesWithItsSubtree) {
  listRoot({folderRecord("dir", "item-root", 2), fileRecord("lone", "item-root", 2)});
  // "plain" arrives outside any listing, which makes it a folder that is stored but never listed.
  store.upsertKnown({fileRecord("inner", "dir", 3), folderRecord("plain", "item-root", 3)});

  V3ItemRecord away = folderRecord("dir", "item-elsewhere", 8);
  const auto removed = store.apply(feed({changed(V3ChangeOp::moved, away, rootItem)}, 8));
  EXPECT_EQ(logged(removed), (std::vector{std::pair{std::string("dir"), Kind::deleted}, std::pair{std::string("inner"), Kind::deleted}}));
  // The tombstone is one below the move's seq 8. At 8 it would block the very record that
  // describes the new place; at 7 that record can still be taken, as the next line shows.
  EXPECT_EQ(store.tombstoneSeq(ItemID("dir")), 7);
  EXPECT_EQ(store.upsertKnown({away}).size(), 1u);

  // Under a folder that is stored but never listed, the item stays where the server put it.
  const V3ItemRecord intoPlain = fileRecord("lone", "plain", 9);
  store.apply(feed({changed(V3ChangeOp::moved, intoPlain, rootItem)}, 9));
  EXPECT_EQ(store.item(ItemID("lone"))->record.parentID, ItemID("plain"));

  // Changes about items the store cannot place are dropped without a trace.
  EXPECT_TRUE(store.apply(feed({changed(V3ChangeOp::created, fileRecord("far", "item-far", 10))}, 10)).empty());
  EXPECT_EQ(store.tombstoneSeq(ItemID("far")), std::nullopt);
}

TEST_F(ProviderStore, AServerIdentifierTakesOverTheProvisionalItemsStateChildrenAndListing) {
  listRoot({});
  store.upsertKnown({folderRecord("tmp-1", "item-root", 2), fileRecord("child", "tmp-1", 2)});
  store.updateLocalState(ItemID("tmp-1"), SyncState::uploading, "/cache/tmp-1");
  // An identifier that is not stored is skipped here without an error, unlike in
  // `updateLocalState` at the end of this test.
  store.setMaterialized({ItemID("tmp-1"), ItemID("item-none")}, true);
  store.beginListing(ItemID("tmp-1"));

  const V3ItemRecord real = folderRecord("item-real", "item-root", 5);
  const V3MutationEffect effect{.op = V3ChangeOp::created, .itemID = real.itemID, .seq = 5, .item = real, .folders = {}};
  // The change of identifier logs one update for the new item. No deletion of "tmp-1" is returned,
  // and no change for the child whose parent link is rewritten.
  EXPECT_EQ(logged(store.applyLocalEffect(effect, ItemID("tmp-1"))), (std::vector{std::pair{std::string("item-real"), Kind::updated}}));
  EXPECT_FALSE(store.item(ItemID("tmp-1")));
  const auto carried = store.item(real.itemID);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->syncState, SyncState::uploading);
  EXPECT_EQ(carried->cachedContentPath, "/cache/tmp-1");
  EXPECT_TRUE(carried->materialized);
  EXPECT_EQ(carried->record, real);
  EXPECT_EQ(store.item(ItemID("child"))->record.parentID, real.itemID);
  // The listing begun under the provisional identifier moves over while still in progress, and the
  // old identifier goes back to unknown.
  EXPECT_EQ(store.listingState(real.itemID).state, ProviderListingState::listing);
  EXPECT_EQ(store.listingState(ItemID("tmp-1")).state, ProviderListingState::unknown);

  try {
    store.updateLocalState(ItemID("tmp-1"), SyncState::synced, std::nullopt);
    ADD_FAILURE() << "updated a missing item";
  } catch (const V3Error& error) {
    EXPECT_EQ(error, V3Error::notFound(ItemID("tmp-1")));
  }
}

TEST_F(ProviderStore, FolderStepsAdvanceFromTheStoredVersionAndMarkOtherwise) {
  listRoot({});
  const V3FolderVersion v1("ep1", 1), v2("ep1", 2), v3("ep1", 3), v9("ep1", 9);
  const auto effect = [&](const V3FolderVersion& before, const V3FolderVersion& after) {
    return V3MutationEffect{.op = V3ChangeOp::updated, .itemID = rootItem, .seq = 1, .folders = {{rootItem, before, after}}};
  };
  // The stored version is v1, equal to the step's starting point, so the store can advance to v2
  // without asking the server.
  store.applyLocalEffect(effect(v1, v2), std::nullopt);
  EXPECT_EQ(store.serverVersion(rootItem), v2);
  EXPECT_FALSE(store.needsRevalidation(rootItem));
  // This step starts at v9 while the store holds v2, so changes in between may be unknown. The
  // version stays at v2 and the folder is marked for revalidation instead.
  store.applyLocalEffect(effect(v9, v3), std::nullopt);
  EXPECT_EQ(store.serverVersion(rootItem), v2);
  EXPECT_TRUE(store.needsRevalidation(rootItem));
}

TEST_F(ProviderStore, RootsLeftOutAreRemovedAtTheAnchorAndChangedRootsReported) {
  const auto rules = V3NameRules::apfsDefault({});
  const V3Root kept{rootID, rootItem, "Documents", rules, V3DeleteDisposition::originTrash};
  const V3Root dropped{RootID("root-2-00000000"), ItemID("item-root2"), "Old", rules, V3DeleteDisposition::originTrash};
  EXPECT_EQ(store.setRoots({kept, dropped}, 1).size(), 2u);
  // The root counts as present right after `setRoots`, before the test stores any record for it.
  EXPECT_TRUE(store.isPresent(ItemID("item-root2")));
  store.upsertKnown({folderRecord("item-root2", std::nullopt, 1), fileRecord("old-file", "item-root2", 1)});
  EXPECT_TRUE(store.setRoots({kept, dropped}, 1).empty());

  // Moves the feed anchor to 6. The removal below uses that as its tombstone seq, well above the
  // seq 1 of the removed file.
  store.apply(feed({}, 6));
  V3Root renamed = kept;
  renamed.displayName = "Papers";
  // The removed root and its contents are logged first, then the renamed one. A different display
  // name alone is enough for an update, while the identical call above logged nothing.
  EXPECT_EQ(logged(store.setRoots({renamed}, 2)), (std::vector{std::pair{std::string("item-root2"), Kind::deleted},
                                                             std::pair{std::string("old-file"), Kind::deleted},
                                                             std::pair{std::string("item-root"), Kind::updated}}));
  EXPECT_EQ(store.tombstoneSeq(ItemID("old-file")), 6);
  EXPECT_EQ(store.roots(), (ProviderStoredRoots{{renamed}, 2}));
  EXPECT_FALSE(store.isPresent(ItemID("item-root2")));
}

TEST_F(ProviderStore, SubtreeRemovalEndsOnParentLinksThatLoop) {
  // "a" and "b" name each other as parent and "c" hangs below "b". Following children without
  // remembering visited items would circle from a to b and back for ever; instead each of the
  // three is removed once.
  store.upsertKnown({fileRecord("a", "b", 1), fileRecord("b", "a", 1), fileRecord("c", "b", 1)});
  EXPECT_EQ(logged(store.removeSubtree(ItemID("a"), 4)), (std::vector{std::pair{std::string("a"), Kind::deleted},
                                                                     std::pair{std::string("b"), Kind::deleted},
                                                                     std::pair{std::string("c"), Kind::deleted}}));
  EXPECT_EQ(store.knownItemCount(), 0);
}

TEST_F(ProviderStore, PagesFollowTheKeysetOrderAndSkipThePositionsOwnItem) {
  store.upsertKnown({fileRecord("id-2", "p", 1, "Same"), fileRecord("id-1", "p", 1, "same"), folderRecord("zeta", "p", 1),
                     fileRecord("id-0", "p", 1, "alpha")});
  const auto ids = [](const std::vector<ProviderLocalItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.record.itemID.rawValue());
    return result;
  };
  const auto all = store.children(ItemID("p"), std::nullopt, 10);
  // The folder leads although z sorts last. "same" and "Same" fold to equal keys, so the
  // identifier breaks the tie and "id-1" precedes "id-2" despite being stored after it.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"zeta", "id-0", "id-1", "id-2"}));
  EXPECT_EQ(ids(store.children(ItemID("p"), ProviderKeysetPosition{V3SortKey::make("same", V3ItemKind::file), ItemID("id-1")}, 10)),
            std::vector<std::string>{"id-2"});
  // The position's item has since moved later in the order; it is not served again.
  EXPECT_EQ(ids(store.workingSet(ProviderKeysetPosition{V3SortKey::make("a", V3ItemKind::file), ItemID("id-2")}, 10)),
            (std::vector<std::string>{"id-0", "id-1"}));
  EXPECT_TRUE(store.children(ItemID("p"), std::nullopt, 0).empty());
}

}  // namespace in_memory_provider_local_index_test
}  // namespace kestrova
