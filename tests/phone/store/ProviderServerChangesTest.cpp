/*
 * Checks how pages of server changes alter the phone's local index: which records are stored,
 * which removals leave a tombstone, what the journal reports and where the server anchor ends up.
 * Helpers build the pages, apply takes them, and the changes it returns are compared by id and
 * kind. Tombstones are mostly probed from outside, by offering a record to upsertKnown: an empty
 * result means it was refused, so trying sequences around the expected value shows where the
 * tombstone stands. Some tests also read the tables directly over a second connection.
 */
#include <gtest/gtest.h>

#include "phone/store/ProviderStoreTestSupport.h"

namespace kestrova {
namespace provider_server_changes_test {

using testing::fileRecord;
using testing::folderRecord;
using testing::idsOf;
using testing::StoreFile;
using Kind = ProviderFPChange::Kind;

// The anchor is given apart from the changes, so a page can carry an anchor that matches none of
// their sequences.
V3ChangesResponse changesPage(std::vector<V3Change> changes, std::int64_t anchorSeq) {
  return V3ChangesResponse{.changes = std::move(changes), .anchor = V3Anchor("e1", anchorSeq)};
}

// Copies id, sequence and parent from the record, so the change and its record cannot disagree.
// Moves also pass previousParent, because the folder an item leaves matters as much as the one it
// enters.
V3Change written(V3ChangeOp op, const V3ItemRecord& record, std::optional<std::string> previousParent = std::nullopt) {
  return V3Change{.op = op, .itemID = record.itemID, .seq = record.seq, .parentID = record.parentID,
                  .previousParentID = previousParent ? std::optional<ItemID>(ItemID(*previousParent)) : std::nullopt,
                  .item = record};
}

// Carries no record; the parent is what tells the index whether the deletion concerns a folder it
// holds.
V3Change deletion(const std::string& id, const std::string& parent, std::int64_t seq) {
  return V3Change{.op = V3ChangeOp::deleted, .itemID = ItemID(id), .seq = seq, .parentID = ItemID(parent)};
}

V3Change folderChanged(const std::string& id, std::int64_t seq) {
  return V3Change{.op = V3ChangeOp::folderChanged, .itemID = ItemID(id), .seq = seq};
}

std::vector<Kind> kindsOf(const std::vector<ProviderFPChange>& changes) {
  std::vector<Kind> kinds;
  for (const auto& change : changes) kinds.push_back(change.kind);
  return kinds;
}

// "H" is held (a listing begun); "U" is a stored folder the phone does not hold.
struct ServerChanges : ::testing::Test {
  // Declared before index, which opens this file while the fixture is being built.
  StoreFile file;
  std::unique_ptr<SQLiteProviderLocalIndex> index = file.open();

  void SetUp() override {
    // upsertKnown stores the item rows, but a folder counts as held only once a listing has begun.
    // U is left at the first stage so that tests can tell the two apart.
    index->upsertKnown({folderRecord("H", "root", "H", 1), folderRecord("U", "root", "U", 1)});
    index->beginListing(ItemID("H"));
  }
};

TEST_F(ServerChanges, RecordsFollowTheSequenceAndTombstoneRules) {
  index->apply(changesPage({written(V3ChangeOp::created, fileRecord("a", "H", "first", 5))}, 5));

  auto sameSeq = fileRecord("a", "H", "same seq", 5);
  // A record must be newer than the stored row: sequence 5 over 5 is ignored, and 6 below is
  // taken.
  EXPECT_TRUE(index->apply(changesPage({written(V3ChangeOp::updated, sameSeq)}, 6)).empty());
  EXPECT_EQ(index->item(ItemID("a"))->record.name, "first");

  const auto sequenceBefore = index->fpSequence();
  EXPECT_EQ(index->apply(changesPage({written(V3ChangeOp::updated, fileRecord("a", "H", "newer", 6))}, 6)),
            (std::vector<ProviderFPChange>{{sequenceBefore + 1, ItemID("a"), Kind::updated}}));

  EXPECT_EQ(kindsOf(index->apply(changesPage({deletion("a", "H", 10)}, 10))), (std::vector<Kind>{Kind::deleted}));
  // The delete left a tombstone at 10, which refuses a record at 10 and lets one at 11 through.
  EXPECT_TRUE(index->apply(changesPage({written(V3ChangeOp::created, fileRecord("a", "H", "at delete", 10))}, 10)).empty());
  EXPECT_FALSE(index->item(ItemID("a")).has_value());
  EXPECT_EQ(idsOf(index->apply(changesPage({written(V3ChangeOp::created, fileRecord("a", "H", "again", 11))}, 11))),
            (std::vector<std::string>{"a"}));

  // A stale delete does not remove a newer row; a delete of an item without a row still tombstones.
  EXPECT_TRUE(index->apply(changesPage({deletion("a", "H", 11)}, 12)).empty());
  // The row came back at 11, so a delete at 11 is not newer and leaves it alone.
  EXPECT_TRUE(index->item(ItemID("a")).has_value());
  // Nothing is reported because there was no row to remove, but the tombstone at 12 still refuses
  // 12 and admits 13.
  EXPECT_TRUE(index->apply(changesPage({deletion("never", "H", 12)}, 12)).empty());
  EXPECT_TRUE(index->upsertKnown({fileRecord("never", "H", "never", 12)}).empty());
  EXPECT_FALSE(index->upsertKnown({fileRecord("never", "H", "never", 13)}).empty());
}

TEST_F(ServerChanges, ChangesUnderFoldersThePhoneDoesNotHoldAreDropped) {
  // None of the three touches a held folder: U is only stored and X is unknown, so u2 has an
  // unheld folder on both sides of its move.
  const auto unheld = fileRecord("u1", "U", "u1", 3);
  EXPECT_TRUE(index->apply(changesPage({written(V3ChangeOp::created, unheld),
                                        written(V3ChangeOp::moved, fileRecord("u2", "X", "u2", 4), "U"),
                                        deletion("u3", "U", 5)},
                                       5))
                  .empty());
  EXPECT_FALSE(index->item(ItemID("u1")).has_value());
  // A tombstone from the deletion at 5 would have refused this record at 1.
  EXPECT_EQ(index->upsertKnown({fileRecord("u3", "U", "u3", 1)}).size(), 1u);  // no tombstone was left

  // Moved out of a held folder into an unheld but stored one: still applied.
  EXPECT_EQ(idsOf(index->apply(changesPage({written(V3ChangeOp::moved, fileRecord("m", "U", "m", 6), "H")}, 6))),
            (std::vector<std::string>{"m"}));
  EXPECT_EQ(index->item(ItemID("m"))->record.parentID, ItemID("U"));
}

TEST_F(ServerChanges, ADeleteRemovesTheSubtreeShallowestFirstEachDepthByIdentifier) {
  // Inserted in an order that matches neither depth nor identifier, so the expected order below
  // cannot come about by chance.
  index->upsertKnown({folderRecord("d", "H", "d", 2), fileRecord("d-z", "d", "z", 2), folderRecord("d-b", "d", "b", 2),
                      fileRecord("d-b-1", "d-b", "1", 2), fileRecord("d-a", "d", "a", 2)});
  index->beginListing(ItemID("d-b"));

  const auto changes = index->apply(changesPage({deletion("d", "H", 9)}, 9));

  // Depth comes before identifier: d, then its children d-a, d-b and d-z, then the grandchild
  // d-b-1, which by identifier alone would stand before d-z.
  EXPECT_EQ(idsOf(changes), (std::vector<std::string>{"d", "d-a", "d-b", "d-z", "d-b-1"}));
  EXPECT_EQ(kindsOf(changes), std::vector<Kind>(5, Kind::deleted));
  EXPECT_EQ(index->listingState(ItemID("d-b")).state, ProviderListingState::unknown);  // the folder row went too
  // The journal ends with the same entry that apply returned last, so both have the same order.
  EXPECT_EQ(index->fpChanges(0, 100).changes.back(), changes.back());
}

TEST_F(ServerChanges, AMoveOutOfViewLeavesATombstoneOneBelowTheMove) {
  index->upsertKnown({folderRecord("d", "H", "d", 2), fileRecord("d-1", "d", "1", 2)});
  // Elsewhere is neither stored nor held, so the phone can no longer show d and removes it with
  // its subtree.
  const auto moved = folderRecord("d", "Elsewhere", "d", 7);

  const auto changes = index->apply(changesPage({written(V3ChangeOp::moved, moved, "H")}, 7));

  EXPECT_EQ(idsOf(changes), (std::vector<std::string>{"d", "d-1"}));
  EXPECT_EQ(kindsOf(changes), (std::vector<Kind>{Kind::deleted, Kind::deleted}));
  // The move at 7 leaves the tombstone at 6. An older record at 6 is refused, while the moved
  // record at 7 must still be accepted if it is fetched later; a tombstone at 7 would block it.
  EXPECT_TRUE(index->upsertKnown({folderRecord("d", "Elsewhere", "older", 6)}).empty());
  EXPECT_EQ(idsOf(index->upsertKnown({moved})), (std::vector<std::string>{"d"}));  // fetched with its ancestors

  // Without a row: only the tombstone.
  const auto sequenceBefore = index->fpSequence();
  // No row existed, so nothing is reported and the journal sequence stands still. The tombstone
  // shows only in the probes: 6 is refused and 8 is accepted.
  EXPECT_TRUE(index->apply(changesPage({written(V3ChangeOp::moved, fileRecord("n", "Elsewhere", "n", 8), "H")}, 8)).empty());
  EXPECT_EQ(index->fpSequence(), sequenceBefore);
  EXPECT_TRUE(index->upsertKnown({fileRecord("n", "Elsewhere", "n", 6)}).empty());
  EXPECT_FALSE(index->upsertKnown({fileRecord("n", "Elsewhere", "n", 8)}).empty());

  // Under a folder the phone knows only as a root's top folder, the record is stored.
  index->setRoots({V3Root{RootID("root-1"), ItemID("top"), "Top", V3NameRules::apfsDefault({})}}, 1);
  // The folder top has no item row of its own; being named by a root is enough for the record to
  // be stored under it.
  EXPECT_EQ(idsOf(index->apply(changesPage({written(V3ChangeOp::moved, fileRecord("t", "top", "t", 9), "H")}, 9))),
            (std::vector<std::string>{"t"}));
}

TEST_F(ServerChanges, FolderChangedMarksOnlyHeldFoldersAndTakesItsRecordByTheRules) {
  index->apply(changesPage({}, 1));
  auto held = folderRecord("H", "root", "H", 1);
  held.folderVersion = V3FolderVersion("e1", 1);
  // Finishes the listing that SetUp began. The page is written with the current listing
  // generation, and its folder version is the one claimed for revalidation at the end.
  index->writePage(V3ListResponse{.folder = held, .pageAnchor = V3Anchor("e1", 1)},
                   index->listingState(ItemID("H")).generation);
  ASSERT_EQ(index->listingState(ItemID("H")).state, ProviderListingState::complete);

  auto renamed = folderChanged("H", 4);
  renamed.item = folderRecord("H", "root", "renamed", 4);
  // The change has sequence 5 but its record only 1, equal to the stored row, so the name stays.
  // The record is judged by its own sequence, not by that of the change.
  auto stale = folderChanged("U", 5);
  stale.item = folderRecord("U", "root", "stale", 1);
  const auto changes = index->apply(changesPage({renamed, stale, folderChanged("nowhere", 6)}, 6));

  EXPECT_EQ(idsOf(changes), (std::vector<std::string>{"H"}));
  EXPECT_EQ(index->item(ItemID("H"))->record.name, "renamed");
  EXPECT_EQ(index->item(ItemID("U"))->record.name, "U");
  // H is claimed with the version its listing stored, not with anything from the rename.
  EXPECT_EQ(index->foldersToRevalidate(10), (std::vector<V3FolderVersionClaim>{{ItemID("H"), V3FolderVersion("e1", 1)}}));
  // The changes for U and nowhere created no folder rows, so neither has become held.
  EXPECT_EQ(file.raw().column("SELECT item_id FROM folders ORDER BY item_id"), (std::vector<std::string>{"H"}));
}

TEST_F(ServerChanges, AResetMarksEveryHeldFolderStoresTheAnchorAndDeletesNothing) {
  index->upsertKnown({fileRecord("a", "H", "a", 2)});
  // L has no item row; beginning a listing is enough to make it held, so the reset has to mark it
  // as well.
  index->beginListing(ItemID("L"));
  const auto sequenceBefore = index->fpSequence();

  // This deletion at 30 is newer than the row at 2 and would remove it on an ordinary page. In a
  // reset page the changes are skipped and only the anchor is taken.
  auto reset = changesPage({deletion("a", "H", 30)}, 30);
  reset.reset = true;
  EXPECT_TRUE(index->apply(reset).empty());

  EXPECT_EQ(index->serverAnchor(), V3Anchor("e1", 30));
  EXPECT_EQ(index->fpSequence(), sequenceBefore);
  EXPECT_TRUE(index->item(ItemID("a")).has_value());
  EXPECT_EQ(file.raw().column("SELECT item_id FROM folders WHERE needs_revalidation = 1 ORDER BY item_id"),
            (std::vector<std::string>{"H", "L"}));
}

TEST_F(ServerChanges, AnEmptyPageMovesTheAnchorEvenBackwards) {
  index->apply(changesPage({}, 77));
  EXPECT_EQ(index->serverAnchor(), V3Anchor("e1", 77));
  index->apply(changesPage({}, 70));
  // Closes the store before it is opened again, so the anchor is read from the file and not from
  // memory.
  index.reset();
  index = file.open();
  EXPECT_EQ(index->serverAnchor(), V3Anchor("e1", 70));
}

TEST_F(ServerChanges, ConfirmedMissingItemsAreTombstonedAtTheAnchor) {
  const struct {
    std::optional<std::int64_t> anchorSeq;
    // The sequence at which the tombstone is expected: the anchor's, or 0 when the store has no
    // anchor yet.
    std::int64_t refusedSeq;
  } cases[] = {{std::nullopt, 0}, {40, 40}};
  for (const auto& c : cases) {
    auto store = SQLiteProviderLocalIndex::inMemory(0);
    if (c.anchorSeq) store->apply(changesPage({}, *c.anchorSeq));
    store->upsertKnown({folderRecord("m", "H", "m", 0), fileRecord("m-1", "m", "1", 0)});

    EXPECT_EQ(idsOf(store->removeConfirmedMissing({ItemID("m")})), (std::vector<std::string>{"m", "m-1"}));

    // The child was never named in the call, yet it has its own tombstone. With the anchor at 40,
    // a record at 40 is refused and one at 41 accepted; without an anchor the same holds for 0 and
    // 1.
    EXPECT_TRUE(store->upsertKnown({fileRecord("m-1", "m", "1", c.refusedSeq)}).empty()) << c.refusedSeq;
    EXPECT_EQ(store->upsertKnown({fileRecord("m-1", "m", "1", c.refusedSeq + 1)}).size(), 1u) << c.refusedSeq;
  }
}

TEST_F(ServerChanges, AFailureInTheMiddleOfAPageLeavesStoreAnchorAndJournalAsTheyWere) {
  index->apply(changesPage({written(V3ChangeOp::created, fileRecord("a", "H", "a", 2))}, 2));
  // The trigger becomes part of the database file, so it also fires for inserts made through the
  // index's own connection.
  file.raw().exec(
      "CREATE TRIGGER refuse_boom AFTER INSERT ON items WHEN NEW.item_id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const auto anchorBefore = index->serverAnchor();
  const auto sequenceBefore = index->fpSequence();
  const auto journalBefore = index->fpChanges(0, 100);

  // Two changes come before the failing one, an update and a delete that leaves a tombstone, so
  // the test can see that work already done is undone. The last change would follow the failure.
  const auto page = changesPage({written(V3ChangeOp::updated, fileRecord("a", "H", "changed", 3)),
                                 deletion("x", "H", 3), written(V3ChangeOp::created, fileRecord("boom", "H", "boom", 4)),
                                 written(V3ChangeOp::created, fileRecord("after", "H", "after", 5))},
                                5);
  EXPECT_THROW(index->apply(page), ProviderStoreError);

  EXPECT_EQ(index->serverAnchor(), anchorBefore);
  EXPECT_EQ(index->fpSequence(), sequenceBefore);
  EXPECT_EQ(index->fpChanges(0, 100), journalBefore);
  EXPECT_EQ(index->item(ItemID("a"))->record.name, "a");
  EXPECT_EQ(index->listingState(ItemID("H")).state, ProviderListingState::listing);
  // The delete of x had no row to remove, so its tombstone is the only trace it could have left.
  EXPECT_EQ(file.raw().value("SELECT COUNT(*) FROM tombstones"), "0");
  index.reset();
  // Read after reopening, so a sequence that was put back in memory but not in the file would be
  // noticed.
  EXPECT_EQ(file.open()->fpSequence(), sequenceBefore);
}

}  // namespace provider_server_changes_test
}  // namespace kestrova
