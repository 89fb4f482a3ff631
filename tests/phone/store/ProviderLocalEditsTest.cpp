/*
 * Exercises changes that begin on the device or come back as mutation effects: folder version
 * steps, a provisional item replaced by its real one, local edits, local state and revalidation.
 * The tests share an index opened over a StoreFile, so raw SQL can read or damage the same
 * database; the table of folder steps uses a fresh in-memory store for each case instead. Where
 * numbering matters, a test reads fpSequence first and then compares the returned changes, or
 * their absence, with it.
 */
#include <gtest/gtest.h>

#include "phone/store/ProviderStoreTestSupport.h"
#include "core/v3/V3Error.h"

namespace kestrova {
namespace provider_local_edits_test {

using testing::fileRecord;
using testing::folderRecord;
using testing::idsOf;
using testing::StoreFile;
using Kind = ProviderFPChange::Kind;
using State = ProviderListingState;

// The first part is the same throughout, so two versions from this helper differ by seq alone.
V3FolderVersion version(std::int64_t seq) { return V3FolderVersion("e1", seq); }

V3FolderVersionStep step(const std::string& folder, std::int64_t before, std::int64_t after) {
  return V3FolderVersionStep{.folderID = ItemID(folder), .before = version(before), .after = version(after)};
}

// Gives back the V3Error so that tests can compare its value, not just its type. An exception of
// another type passes through and fails the test, and nullopt means nothing was thrown.
template <class Operation>
std::optional<V3Error> v3ErrorOf(Operation&& operation) {
  try {
    operation();
  } catch (const V3Error& error) {
    return error;
  }
  return std::nullopt;
}

// Members are initialised in declaration order and destroyed in reverse, so file has to stay above
// index: it is needed to open the index and must outlive it.
struct LocalEdits : ::testing::Test {
  StoreFile file;
  std::unique_ptr<SQLiteProviderLocalIndex> index = file.open();

  // Puts a folder row in place directly, so a test can start from a state such as partial without
  // running a listing.
  void saveFolder(const std::string& id, const ProviderFolderRow& row) {
    index->write([&] { index->saveFolder(ItemID(id), row); });
  }
  // The seen argument is the listing generation stored beside the item, read back as
  // seenGeneration; leaving it out stores none.
  void writeItem(const ProviderLocalItem& item, std::optional<std::int64_t> seen = std::nullopt) {
    index->write([&] { index->writeItem(item, seen); });
  }
};

// A step applies when its before equals the stored version. In the third case 5 goes to 6, then 7,
// and the step from 9 does not fit: the version stays at 7 and the folder is marked. A held folder
// without a version is marked too, while a row in the unknown state is left alone.
TEST_F(LocalEdits, FolderStepsAdvanceOnlyFromTheStoredVersionAndOtherwiseMarkTheFolder) {
  const struct {
    const char* label;
    std::optional<ProviderFolderRow> row;
    std::vector<V3FolderVersionStep> steps;
    std::optional<V3FolderVersion> version;
    bool marked;
  } cases[] = {
      {"matching", ProviderFolderRow{.serverVersion = version(5), .state = State::complete}, {step("X", 5, 6)},
       version(6), false},
      {"mismatching", ProviderFolderRow{.serverVersion = version(5), .state = State::complete}, {step("X", 4, 6)},
       version(5), true},
      {"matching, then not", ProviderFolderRow{.serverVersion = version(5), .state = State::complete},
       {step("X", 5, 6), step("X", 6, 7), step("X", 9, 10)}, version(7), true},
      {"held without a version", ProviderFolderRow{.state = State::partial}, {step("X", 5, 6)}, std::nullopt, true},
      {"unknown state", ProviderFolderRow{.serverVersion = version(5)}, {step("X", 4, 6)}, version(5), false},
      {"no row", std::nullopt, {step("X", 5, 6)}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto store = SQLiteProviderLocalIndex::inMemory(0);
    if (c.row) store->write([&] { store->saveFolder(ItemID("X"), *c.row); });
    // Stored at seq 9 while the effect below carries seq 8, so the item part of the effect is
    // refused and only its folder steps can have an influence.
    store->upsertKnown({fileRecord("new", "X", "newer", 9)});

    // The item is older than the stored one: no row is written, the steps still count.
    const auto changes = store->applyLocalEffect(
        V3MutationEffect{.op = V3ChangeOp::created, .itemID = ItemID("new"), .seq = 8,
                         .item = fileRecord("new", "X", "older", 8), .folders = c.steps},
        std::nullopt);

    EXPECT_TRUE(changes.empty()) << c.label;
    EXPECT_EQ(store->item(ItemID("new"))->record.name, "newer") << c.label;
    const auto row = store->loadFolder(ItemID("X"));
    ASSERT_EQ(row.has_value(), c.row.has_value()) << c.label;
    // In the case without a row, the assertion above has already shown that the steps did not
    // create one, and there is nothing further to compare.
    if (!row) continue;
    EXPECT_EQ(row->serverVersion, c.version) << c.label;
    EXPECT_EQ(row->needsRevalidation, c.marked) << c.label;
    EXPECT_EQ(row->state, c.row->state) << c.label;
  }
}

TEST_F(LocalEdits, TheRealItemTakesOverTheProvisionalOnesLocalStateChildrenAndListing) {
  // Gives the provisional folder a value in each local field, plus a child and a listing, so
  // anything that fails to move to the real identifier shows up below.
  auto provisional = folderRecord("provisional-1", "P", "draft", 0);
  writeItem(ProviderLocalItem{.record = provisional, .syncState = SyncState::pendingUpload,
                              .cachedContentPath = "contents/offline-create-1.bin", .localOnly = true,
                              .materialized = true},
            7);
  // The child names the provisional folder as its parent, so that link has to be rewritten or the
  // child would be lost from the real folder's listing.
  index->upsertKnown({fileRecord("child", "provisional-1", "child", 1)});
  const auto generation = index->beginListing(ItemID("provisional-1"));
  const auto sequenceBefore = index->fpSequence();
  const auto real = folderRecord("real-1", "P", "draft", 12);

  const auto changes = index->applyLocalEffect(
      V3MutationEffect{.op = V3ChangeOp::created, .itemID = ItemID("real-1"), .seq = 12, .item = real},
      ItemID("provisional-1"));

  // The whole takeover is a single entry for the real item. Neither the vanished provisional
  // identifier nor the re-parented child gets one.
  EXPECT_EQ(changes, (std::vector<ProviderFPChange>{{sequenceBefore + 1, ItemID("real-1"), Kind::updated}}));
  EXPECT_FALSE(index->item(ItemID("provisional-1")).has_value());
  // The record comes from the effect, while sync state, cached path and both flags come from the
  // provisional row.
  EXPECT_EQ(index->item(ItemID("real-1")),
            (ProviderLocalItem{.record = real, .syncState = SyncState::pendingUpload,
                               .cachedContentPath = "contents/offline-create-1.bin", .localOnly = true,
                               .materialized = true}));
  EXPECT_EQ(index->loadItem(ItemID("real-1"))->seenGeneration, 7);
  EXPECT_EQ(idsOf(index->children(ItemID("real-1"), std::nullopt, 10)), (std::vector<std::string>{"child"}));
  EXPECT_EQ(index->listingState(ItemID("real-1")).generation, generation);
  // The old identifier must not keep the listing as well; asking for it gives the unknown state.
  EXPECT_EQ(index->listingState(ItemID("provisional-1")).state, State::unknown);
}

// The effect's seq of 3 is far below the stored 50. A record that old would be refused, but a
// delete effect goes through and takes the child along, reporting the parent first.
TEST_F(LocalEdits, ADeleteEffectRemovesTheSubtreeWhateverItsSequence) {
  index->upsertKnown({folderRecord("d", "P", "d", 50), fileRecord("d-1", "d", "1", 50)});
  const auto changes = index->applyLocalEffect(
      V3MutationEffect{.op = V3ChangeOp::deleted, .itemID = ItemID("d"), .seq = 3}, std::nullopt);
  EXPECT_EQ(idsOf(changes), (std::vector<std::string>{"d", "d-1"}));
  EXPECT_EQ(changes[0].kind, Kind::deleted);
  EXPECT_FALSE(index->item(ItemID("d-1")).has_value());
}

TEST_F(LocalEdits, ALocalEditKeepsTheStoredSequenceAndCachedContents) {
  index->upsertKnown({fileRecord("a", "P", "a", 5)});
  index->updateLocalState(ItemID("a"), SyncState::materialized, "contents/a.bin");
  const auto sequenceBefore = index->fpSequence();

  // The seq of 99 must not be stored. If it were, the server's record at seq 6 further down would
  // look old and be refused.
  auto edited = fileRecord("a", "Q", "renamed", 99);
  EXPECT_EQ(index->recordLocalEdit(edited, SyncState::pendingUpload),
            (std::vector<ProviderFPChange>{{sequenceBefore + 1, ItemID("a"), Kind::updated}}));
  const auto stored = index->item(ItemID("a"));
  EXPECT_EQ(stored->record.name, "renamed");
  EXPECT_EQ(stored->record.parentID, ItemID("Q"));
  EXPECT_EQ(stored->record.seq, 5);
  EXPECT_EQ(stored->syncState, SyncState::pendingUpload);
  EXPECT_EQ(stored->cachedContentPath, "contents/a.bin");

  // Repeating the same edit changes nothing in the row, so it yields no entry, even though the seq
  // passed in still differs from the stored one.
  EXPECT_TRUE(index->recordLocalEdit(edited, SyncState::pendingUpload).empty());
  // The server's next record, at any higher seq, is still taken.
  EXPECT_EQ(index->upsertKnown({fileRecord("a", "Q", "server", 6)}).size(), 1u);
}

TEST_F(LocalEdits, LocalStateSurvivesServerUpdatesAndUnknownItemsAreNotFound) {
  index->upsertKnown({fileRecord("a", "P", "a", 1)});
  index->updateLocalState(ItemID("a"), SyncState::materialized, "contents/a.bin");
  // An identifier without a row is passed over here: the call does not throw, and no row appears
  // for it.
  index->setMaterialized({ItemID("a"), ItemID("unknown")}, true);
  index->upsertKnown({fileRecord("a", "P", "changed", 2)});
  auto stored = index->item(ItemID("a"));
  EXPECT_EQ(stored->syncState, SyncState::materialized);
  EXPECT_EQ(stored->cachedContentPath, "contents/a.bin");
  EXPECT_TRUE(stored->materialized);
  EXPECT_FALSE(index->item(ItemID("unknown")).has_value());

  // Passing no path clears the stored one; it does not mean "leave as is".
  index->updateLocalState(ItemID("a"), SyncState::evictable, std::nullopt);
  index->setMaterialized({ItemID("a")}, false);
  stored = index->item(ItemID("a"));
  EXPECT_EQ(stored->syncState, SyncState::evictable);
  EXPECT_EQ(stored->cachedContentPath, std::nullopt);
  EXPECT_FALSE(stored->materialized);

  // Both failing calls below must leave no trace: no row for the missing item and no sequence
  // number used up.
  const auto sequenceBefore = index->fpSequence();
  EXPECT_EQ(v3ErrorOf([&] { index->updateLocalState(ItemID("missing"), SyncState::synced, "x"); }),
            V3Error::notFound(ItemID("missing")));
  EXPECT_EQ(v3ErrorOf([&] { index->recordLocalEdit(fileRecord("missing", "P", "m", 1), SyncState::synced); }),
            V3Error::notFound(ItemID("missing")));
  EXPECT_FALSE(index->item(ItemID("missing")).has_value());
  EXPECT_EQ(index->fpSequence(), sequenceBefore);
}

// A folder is offered when it is marked, held and has a version. Of the four rows, listing lacks a
// version and unknown is not held, which leaves complete and partial.
TEST_F(LocalEdits, RevalidationOffersMarkedHeldFoldersWithAVersionAndRecordsTheAnswer) {
  saveFolder("complete", {.serverVersion = version(3), .state = State::complete});
  saveFolder("partial", {.serverVersion = version(4), .state = State::partial});
  saveFolder("listing", {.state = State::listing});
  saveFolder("unknown", {.serverVersion = version(6), .state = State::unknown, .needsRevalidation = true});

  // With false, complete is the one row that gains a mark; unknown was saved with its mark already
  // set. With true, listing and partial are marked as well.
  index->markNeedsRevalidation(false);
  EXPECT_EQ(file.raw().column("SELECT item_id FROM folders WHERE needs_revalidation = 1 ORDER BY item_id"),
            (std::vector<std::string>{"complete", "unknown"}));
  index->markNeedsRevalidation(true);
  EXPECT_EQ(file.raw().column("SELECT item_id FROM folders WHERE needs_revalidation = 1 ORDER BY item_id"),
            (std::vector<std::string>{"complete", "listing", "partial", "unknown"}));

  const std::vector<V3FolderVersionClaim> offered{{ItemID("complete"), version(3)}, {ItemID("partial"), version(4)}};
  EXPECT_EQ(index->foldersToRevalidate(10), offered);
  EXPECT_EQ(index->foldersToRevalidate(1), std::vector<V3FolderVersionClaim>(offered.begin(), offered.begin() + 1));
  EXPECT_TRUE(index->foldersToRevalidate(0).empty());
  // SQLite reads a negative LIMIT as no limit at all, so -1 is worth checking apart from zero.
  EXPECT_TRUE(index->foldersToRevalidate(-1).empty());

  index->upsertKnown({fileRecord("gone", "complete", "gone", 1)});
  // The last argument names the folders that were asked about. The answer also mentions listing,
  // which was not among them, and no-row, which has no stored row.
  const auto reported = index->recordRevalidation(
      V3RevalidateResponse{.changed = {{ItemID("complete"), version(8)}, {ItemID("listing"), version(2)}},
                           .missing = {ItemID("gone")}, .anchor = V3Anchor("e1", 8)},
      {ItemID("complete"), ItemID("partial"), ItemID("no-row")});

  // Of the two folders named as changed, the one that was asked about is reported.
  EXPECT_EQ(reported, (std::vector<ItemID>{ItemID("complete")}));
  EXPECT_EQ(index->foldersToRevalidate(10), std::vector<V3FolderVersionClaim>{});  // listing has no version
  // Each asked folder with a row gets its validation time, whether the answer called it changed or
  // not; listing gets none.
  EXPECT_EQ(file.raw().column("SELECT item_id FROM folders WHERE validated_at IS NOT NULL ORDER BY item_id"),
            (std::vector<std::string>{"complete", "partial"}));
  // The answer's version 8 is not stored. Keeping 3 means the row still describes the contents the
  // index holds, not those it has yet to fetch.
  EXPECT_EQ(index->loadFolder(ItemID("complete"))->serverVersion, version(3));
  // An item named as missing is not deleted by this call.
  EXPECT_TRUE(index->item(ItemID("gone")).has_value());

  // Damages the version through raw SQL and marks the row again so that it is picked up. The call
  // must then throw an error naming the table, not skip the folder.
  file.raw().exec("UPDATE folders SET server_version = 'not a version', needs_revalidation = 1 WHERE item_id = 'partial'");
  try {
    index->foldersToRevalidate(10);
    ADD_FAILURE() << "an unreadable version was offered";
  } catch (const ProviderStoreError& error) {
    EXPECT_EQ(error, ProviderStoreError::corruptRow("folders"));
  }
}

// A child not seen in the current listing can still turn up while the folder is listing or
// partial, so it is reported once the folder is complete. Here a is stored before X has any folder
// row.
TEST_F(LocalEdits, UnconfirmedChildrenAreOnlyReportedForCompleteFolders) {
  index->upsertKnown({fileRecord("a", "X", "a", 1)});
  for (const State state : {State::listing, State::partial}) {
    saveFolder("X", {.state = state, .generation = 2, .completedGeneration = 1});
    EXPECT_TRUE(index->unconfirmedChildren(ItemID("X"), 10).empty());
  }
  saveFolder("X", {.state = State::complete, .generation = 2, .completedGeneration = 2});
  EXPECT_EQ(index->unconfirmedChildren(ItemID("X"), 10), (std::vector<ItemID>{ItemID("a")}));
}

}  // namespace provider_local_edits_test
}  // namespace kestrova
