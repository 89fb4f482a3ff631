/*
 * Tests what the in-memory index writes to its change journal and how it serves that journal back.
 * Changes enter either as origin batches, which may fold many records into one, or as single
 * mutations through the helpers. The tests then read the journal from an anchor, which is an epoch
 * plus a sequence number, and compare records, folder versions and the current anchor. Most
 * expectations count steps from an anchor taken just before the change under test.
 */
#include <gtest/gtest.h>


#include "DoublesTestSupport.h"
#include "core/v3/V3ErrorDetail.h"

namespace kestrova {
namespace in_memory_agent_item_index_journal_test {

using doublestest::conflict;
using doublestest::makeIndex;
using doublestest::refusal;

// 1,073,741,824, far above the size of the small answers built here, so the budget does not cut a
// page unless a test passes its own.
constexpr std::int64_t unlimited = 1 << 30;

// Each test gets a fresh index at sequence 0 in epoch "ep1". The index must be declared first,
// because the root identifiers are read from it during member initialization.
struct IndexJournal : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = makeIndex({"Documents", "Archive"});
  ItemID root = index->rootItemIDs()[0];
  ItemID archive = index->rootItemIDs()[1];

  // Answers the records after seq, not the one at seq itself; passing a step's seq - 1 therefore
  // makes that step the first candidate.
  V3ChangesResponse changesSince(std::int64_t seq, std::int64_t limit = 100, std::int64_t budget = unlimited,
                                 const std::string& epoch = "ep1") {
    return index->changes(V3ChangesRequest{.since = V3Anchor(epoch, seq), .limit = limit}, budget);
  }
  // Only for an item the index still holds: for a missing one the list would be empty and front()
  // undefined.
  V3ItemRecord recordOf(const ItemID& itemID) { return index->items(V3ItemsRequest{.ids = {itemID}}).items.front(); }
  // Names run from f0 to f(count - 1), so they are distinct within one parent, and the operations
  // stay in that order.
  std::vector<V3OriginOp> creates(const ItemID& parent, int count) {
    std::vector<V3OriginOp> ops;
    for (int n = 0; n < count; ++n) ops.push_back(V3OriginOp::create(parent, "f" + std::to_string(n), V3ItemKind::file, 3));
    return ops;
  }
};

TEST_F(IndexJournal, ABatchOfExactlyTheThresholdKeepsItsRecordsAndOneMoreFoldsThem) {
  // A batch folds a folder's records once it has more than three changes there: three creations
  // stay separate, four become one record.
  index->setBurstThreshold(3);
  const ItemID calm = index->originCreate(root, "Calm", V3ItemKind::folder, 0);
  const ItemID busy = index->originCreate(root, "Busy", V3ItemKind::folder, 0);
  const std::int64_t start = index->currentAnchor().seq;

  index->applyOriginBatch(creates(calm, 3));
  EXPECT_EQ(index->currentAnchor().seq, start + 3);
  for (const auto& change : changesSince(start).changes) EXPECT_EQ(change.op, V3ChangeOp::created);

  // The identifiers are kept because the mixed batch below moves and deletes these same files.
  const auto created = index->applyOriginBatch(creates(busy, 4));
  const auto folded = changesSince(start + 3).changes;
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].op, V3ChangeOp::folderChanged);
  EXPECT_EQ(folded[0].itemID, busy);
  EXPECT_EQ(folded[0].parentID, root);
  EXPECT_EQ(folded[0].item->folderVersion, V3FolderVersion("ep1", folded[0].seq));
  // The files have no records of their own, yet each carries the sequence number of the folder
  // record that stands for them.
  for (const auto& itemID : created) EXPECT_EQ(recordOf(itemID).seq, folded[0].seq);

  // Deletions fold too (no tombstones); a move out of the burst is its own record, written first.
  std::vector<V3OriginOp> ops{V3OriginOp::move(created[0], calm, "moved")};
  // Three deletions and the creation after them make four changes in busy, again one more than the
  // threshold.
  for (int n = 1; n < 4; ++n) ops.push_back(V3OriginOp::deleteItem(created[n]));
  ops.push_back(V3OriginOp::create(busy, "new", V3ItemKind::file));
  const std::int64_t before = index->currentAnchor().seq;
  index->applyOriginBatch(ops);
  const auto mixed = changesSince(before).changes;
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].op, V3ChangeOp::moved);
  EXPECT_EQ(mixed[0].previousParentID, busy);
  EXPECT_EQ(mixed[1].op, V3ChangeOp::folderChanged);
}

// Records are written for the net result of a batch, not for each operation in it.
TEST_F(IndexJournal, BatchesWriteOnlyWhatSurvivesTheBatch) {
  const ItemID folder = index->originCreate(root, "Folder", V3ItemKind::folder, 0);
  const std::int64_t start = index->currentAnchor().seq;
  // An empty batch returns no identifiers and uses up no sequence number.
  EXPECT_TRUE(index->applyOriginBatch({}).empty());
  EXPECT_EQ(index->currentAnchor().seq, start);

  // Created, changed and removed in one batch, with its folder: only the folder's tombstone stays.
  const ItemID inner = index->originCreate(folder, "Inner", V3ItemKind::folder, 0);
  // Taken after Inner was journaled, so that record stays out of the page read below.
  const std::int64_t mark = index->currentAnchor().seq;
  // The last operation removes the folder that holds inner, and with it the new file and the
  // updated folder. Three operations thus end as one record, at mark + 1.
  const auto results = index->applyOriginBatch({V3OriginOp::create(inner, "x.txt", V3ItemKind::file, 1),
                                                V3OriginOp::update(inner, 0, std::nullopt),
                                                V3OriginOp::deleteItem(folder)});
  // Results line up with the operations by position, even for items that are gone again:
  // results[2] is the deleted folder and results[0] the short-lived file.
  EXPECT_EQ(results[2], folder);
  const auto written = changesSince(mark).changes;
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].op, V3ChangeOp::deleted);
  EXPECT_EQ(written[0].item, std::nullopt);
  EXPECT_EQ(written[0].parentID, root);
  EXPECT_EQ(index->currentAnchor().seq, mark + 1);
  EXPECT_FALSE(index->contains(inner));
  EXPECT_FALSE(index->contains(results[0]));

  // A failing op leaves the ops before it applied but writes no record of the batch.
  const std::int64_t beforeFailure = index->currentAnchor().seq;
  // The creation of "kept" succeeds before the unknown identifier throws. The anchor stands still,
  // but the file is in the tree.
  EXPECT_EQ(refusal([&] {
              index->applyOriginBatch({V3OriginOp::create(root, "kept", V3ItemKind::file), V3OriginOp::deleteItem(ItemID("item-x"))});
            }),
            V3Error::notFound(ItemID("item-x")));
  EXPECT_EQ(index->currentAnchor().seq, beforeFailure);
  // Folder was deleted above, so the one child left is "kept".
  EXPECT_EQ(index->childIDs(root).size(), 1u);
}

TEST_F(IndexJournal, ARenameIsOneUpdatedStepAndAMoveTwoMovedSteps) {
  const ItemID from = doublestest::created(*index, root, "From", V3ItemKind::folder).itemID;
  const ItemID to = doublestest::created(*index, root, "To", V3ItemKind::folder).itemID;
  const V3MutationEffect create = doublestest::created(*index, from, "a.txt");
  // The identifier is the prefix plus 64 lowercase hexadecimal digits.
  EXPECT_TRUE(doublestest::isPrefixedHex(create.itemID.rawValue(), "item-", 64));
  EXPECT_EQ(create.item->seq, create.seq);
  ASSERT_EQ(create.folders.size(), 1u);
  EXPECT_EQ(create.folders[0].after, V3FolderVersion("ep1", create.seq));

  // Same parent, new name: a single folder is stepped, and its before version equals the after
  // version left by the creation, so the steps chain without a gap.
  const auto rename = doublestest::moved(*index, create.itemID, from, "b.txt");
  EXPECT_EQ(rename.op, V3ChangeOp::updated);
  ASSERT_EQ(rename.folders.size(), 1u);
  EXPECT_EQ(rename.folders[0].before, create.folders[0].after);
  EXPECT_EQ(rename.folders[0].after, V3FolderVersion("ep1", rename.seq));
  EXPECT_EQ(changesSince(rename.seq - 1).changes[0].previousParentID, std::nullopt);

  // Both folders step, the source first and the destination second, and both take the sequence
  // number of the move.
  const auto move = doublestest::moved(*index, create.itemID, to, "b.txt");
  EXPECT_EQ(move.op, V3ChangeOp::moved);
  ASSERT_EQ(move.folders.size(), 2u);
  EXPECT_EQ(move.folders[0].folderID, from);
  EXPECT_EQ(move.folders[1].folderID, to);
  for (const auto& step : move.folders) EXPECT_EQ(step.after, V3FolderVersion("ep1", move.seq));
  const auto journaled = changesSince(move.seq - 1).changes.at(0);
  EXPECT_EQ(journaled.previousParentID, from);
  EXPECT_EQ(journaled.parentID, to);
  // Neither the rename nor the move touched the content, so the generation is still the first one.
  EXPECT_EQ(recordOf(create.itemID).generation, 1);

  // Replacing content raises the generation and gives a new hash, although the helper passes the
  // same path as for the creation.
  const auto replacedEffect = doublestest::replaced(*index, create.itemID);
  EXPECT_EQ(replacedEffect.item->generation, 2);
  EXPECT_NE(replacedEffect.item->contentHash, create.item->contentHash);
}

TEST_F(IndexJournal, AFolderDeleteIsOneTombstoneForTheWholeSubtree) {
  const ItemID folder = doublestest::created(*index, root, "Folder", V3ItemKind::folder).itemID;
  const ItemID inner = doublestest::created(*index, folder, "Inner", V3ItemKind::folder).itemID;
  const ItemID leaf = doublestest::created(*index, inner, "leaf.txt").itemID;
  const std::int64_t before = index->journalCount();

  // Inner and leaf.txt disappear with the folder but get no tombstones, so the journal grows by
  // one rather than three.
  const auto effect = doublestest::deleted(*index, folder);
  EXPECT_EQ(index->journalCount(), before + 1);
  EXPECT_EQ(effect.item, std::nullopt);
  const auto tombstone = changesSince(effect.seq - 1).changes;
  ASSERT_EQ(tombstone.size(), 1u);
  // Comparing the whole change also checks that the fields not named here, such as
  // previousParentID, keep their defaults.
  EXPECT_EQ(tombstone[0], (V3Change{.op = V3ChangeOp::deleted, .itemID = folder, .seq = effect.seq, .parentID = root}));
  EXPECT_FALSE(index->contains(inner));
  EXPECT_FALSE(index->contains(leaf));
}

TEST_F(IndexJournal, MutationsRefuseWhatTheTreeCannotTake) {
  const ItemID folder = doublestest::created(*index, root, "Folder", V3ItemKind::folder).itemID;
  const ItemID inner = doublestest::created(*index, folder, "Inner", V3ItemKind::folder).itemID;
  const ItemID file = doublestest::created(*index, root, "file.txt").itemID;
  const ItemID unknown("item-unknown");
  // Each attempt is stored as a function and runs only in the loop below, where the thrown error
  // is compared with refusal.
  struct Case {
    const char* label;
    std::function<void()> attempt;
    V3Error refusal;
  };
  // All rows share one tree, which works because a refused attempt leaves it as it was. The moves
  // use the free name "x", so a name clash cannot hide the refusal meant. "FILE.TXT" clashes with
  // file.txt because names are compared without regard to letter case.
  const Case cases[] = {
      {"delete root", [&] { doublestest::deleted(*index, root); }, conflict(root, "rootItem")},
      {"move root", [&] { doublestest::moved(*index, root, folder, "x"); }, conflict(root, "rootItem")},
      {"into itself", [&] { doublestest::moved(*index, folder, folder, "x"); }, conflict(folder, "cycle")},
      {"below itself", [&] { doublestest::moved(*index, folder, inner, "x"); }, conflict(folder, "cycle")},
      {"other root", [&] { doublestest::moved(*index, file, archive, "x"); }, conflict(file, "crossRoot")},
      {"into a file", [&] { doublestest::moved(*index, inner, file, "x"); }, V3Error(V3ErrorCode::notAFolder, file)},
      {"replace folder", [&] { doublestest::replaced(*index, folder); }, conflict(folder, "contentsNotAllowed")},
      {"same name", [&] { doublestest::created(*index, root, "FILE.TXT"); }, V3Error(V3ErrorCode::nameExists)},
      {"hidden", [&] { doublestest::created(*index, root, ".env"); }, V3Error::nameInvalid(V3NameProblem::hidden)},
      {"unknown", [&] { doublestest::deleted(*index, unknown); }, V3Error::notFound(unknown)},
      {"under file", [&] { doublestest::created(*index, file, "x"); }, V3Error(V3ErrorCode::notAFolder, file)},
  };
  // Counted after the setup, so an equal count after the loop shows that the refusals wrote no
  // record.
  const std::int64_t records = index->journalCount();
  for (const auto& c : cases) EXPECT_EQ(refusal(c.attempt), c.refusal) << c.label;
  EXPECT_EQ(index->journalCount(), records);
  // A move onto its own name is no conflict.
  EXPECT_NO_THROW(doublestest::moved(*index, file, root, "File.txt"));
}

// The steps are a created at 1, b created at 2 and a replaced at 3.
TEST_F(IndexJournal, ChangesAnswerEachItemOnceWithinTheLimitAndTheBudget) {
  const ItemID a = doublestest::created(*index, root, "a.txt").itemID;
  const ItemID b = doublestest::created(*index, root, "b.txt").itemID;
  doublestest::replaced(*index, a);

  // On one page an item appears once, at its latest record. So b (2) comes before a (3), and a
  // reads as updated although the reader has never seen its creation.
  const auto all = changesSince(0);
  ASSERT_EQ(all.changes.size(), 2u);
  EXPECT_EQ(all.changes[0].itemID, b);
  EXPECT_EQ(all.changes[1].itemID, a);
  EXPECT_EQ(all.changes[1].op, V3ChangeOp::updated);
  EXPECT_EQ(all.anchor, V3Anchor("ep1", 3));
  EXPECT_FALSE(all.moreComing);

  // With room for one item the page stops at sequence 1, before b, and shows a as it stands at
  // that record. The anchor names the last record covered, not the end of the journal.
  const auto one = changesSince(0, 1);
  ASSERT_EQ(one.changes.size(), 1u);
  EXPECT_EQ(one.changes[0].itemID, a);
  EXPECT_EQ(one.anchor.seq, 1);
  EXPECT_TRUE(one.moreComing);
  // The earlier record of a within the page would be replaced by its later one: the limit counts items.
  EXPECT_EQ(changesSince(1, 1).changes.at(0).itemID, b);

  std::vector<ItemID> served;
  std::int64_t since = 0;
  for (int page = 0; page < 10; ++page) {
    // A budget of one byte still lets one record through, so a reader always advances. Pages are
    // cut at 1, 2 and 3, and a is served twice because its two records fall on different pages.
    // The loop bound ends the test should moreComing stay set.
    const auto answer = changesSince(since, 100, 1);
    ASSERT_EQ(answer.changes.size(), 1u);
    served.push_back(answer.changes[0].itemID);
    since = answer.anchor.seq;
    if (!answer.moreComing) break;
  }
  EXPECT_EQ(served, (std::vector<ItemID>{a, b, a}));

  // A limit of 0 or 2001 is refused, not clamped to a valid value.
  EXPECT_EQ(refusal([&] { changesSince(0, 0); }), V3Error(V3ErrorCode::limitExceeded));
  EXPECT_EQ(refusal([&] { changesSince(0, 2001); }), V3Error(V3ErrorCode::limitExceeded));
}

TEST_F(IndexJournal, AnchorsTheJournalCannotServeAreAnsweredWithAResetAndTheFloorIsServed) {
  for (const auto* name : {"a", "b", "c", "d"}) doublestest::created(*index, root, name);
  // The creations took 1 to 4; compacting through 2 leaves records 3 and 4 and makes 2 the oldest
  // anchor that can be served.
  index->compact(2);
  EXPECT_EQ(index->journalCount(), 2);
  struct Case {
    std::string epoch;
    std::int64_t seq;
    bool reset;
    std::size_t changes;
  };
  // Anchor 1 would need the dropped record 2, and 5 lies beyond the end, so both reset, as does a
  // foreign epoch. Anchor 2 gets records 3 and 4, and 4 is already current. A reset answer still
  // names the current anchor to go on from.
  const Case cases[] = {
      {"other", 3, true, 0}, {"ep1", 1, true, 0}, {"ep1", 5, true, 0},
      {"ep1", 2, false, 2},  {"ep1", 4, false, 0},
  };
  for (const auto& c : cases) {
    const auto answer = changesSince(c.seq, 100, unlimited, c.epoch);
    EXPECT_EQ(answer.reset, c.reset) << c.epoch << c.seq;
    EXPECT_EQ(answer.changes.size(), c.changes) << c.epoch << c.seq;
    EXPECT_FALSE(answer.moreComing);
    EXPECT_EQ(answer.anchor, V3Anchor("ep1", 4));
  }

  // Compacting below the floor changes nothing, and a value past the end just empties the journal.
  // Anchor 4 remains valid afterwards because it misses no record.
  index->compact(1);
  EXPECT_EQ(index->journalCount(), 2);
  index->compact(99);
  EXPECT_EQ(index->journalCount(), 0);
  EXPECT_FALSE(changesSince(4).reset);

  // A new epoch invalidates old anchors even at an unchanged sequence number: 4 resets under "ep1"
  // but is served, with no changes, under "ep2". The folder versions take the new epoch too.
  index->rebuild("ep2");
  EXPECT_TRUE(changesSince(4).reset);
  const auto fresh = changesSince(4, 100, unlimited, "ep2");
  EXPECT_FALSE(fresh.reset);
  EXPECT_TRUE(fresh.changes.empty());
  EXPECT_EQ(recordOf(root).folderVersion->epoch, "ep2");
}

TEST_F(IndexJournal, RenamingARootStepsTheRootsVersionOnlyForAKnownRoot) {
  const RootID rootID = index->hello().roots[0].rootID;
  // An unknown root is ignored without an error, and the version stays at its initial 1.
  index->renameRoot(RootID("root-9-00000000"), "Nobody");
  EXPECT_EQ(index->hello().rootsVersion, 1);
  index->renameRoot(rootID, "Papers");
  const auto hello = index->hello();
  EXPECT_EQ(hello.rootsVersion, 2);
  EXPECT_EQ(hello.roots[0].displayName, "Papers");
  // Readers learn of the rename from the version sent with each changes answer; the journal itself
  // gets no record.
  EXPECT_EQ(changesSince(0).rootsVersion, 2);
  EXPECT_EQ(index->journalCount(), 0);
}

}  // namespace in_memory_agent_item_index_journal_test
}  // namespace kestrova
