/*
 * Covers which server records the index takes, what they may overwrite and what a removal leaves
 * behind. A record must pass both the stored row's seq and any tombstone for its identifier; once
 * taken it replaces the record part of the row and adds one numbered entry, while refused records
 * add none. Removals delete a whole subtree and raise tombstones, which then decide whether later
 * records for those identifiers get in. The store is backed by a file so that a second, raw
 * connection can check it or write behind the index's back.
 */
#include <gtest/gtest.h>

#include "phone/store/ProviderStoreTestSupport.h"

namespace kestrova {
namespace provider_record_acceptance_test {

using testing::fileRecord;
using testing::folderRecord;
using testing::idsOf;
using testing::StoreFile;
using Kind = ProviderFPChange::Kind;

struct AcceptanceStore : ::testing::Test {
  StoreFile file;
  std::unique_ptr<SQLiteProviderLocalIndex> index = file.open(100);

  // Runs the offer inside a write and returns its entry, or nullopt when the record is refused.
  std::optional<ProviderFPChange> offer(const V3ItemRecord& record) {
    return index->write([&] { return index->upsertIfAccepted(record); });
  }
  // The tombstone is the seq a later record must exceed before the identifier can come back.
  std::vector<ProviderFPChange> remove(const std::string& id, std::int64_t tombstone) {
    return index->write([&] { return index->removeSubtree(ItemID(id), tombstone); });
  }
};

// The comparison is strict against both limits, and an absent limit does not count, so a new item
// gets in even at seq 0. With tombstone 3 and row 5, an incoming 5 passes the first limit but not
// the second and is refused.
TEST_F(AcceptanceStore, ARecordIsTakenOnlyAboveBothTheStoredSequenceAndTheTombstone) {
  const struct {
    const char* label;
    std::optional<std::int64_t> storedSeq;
    std::optional<std::int64_t> tombstone;
    std::int64_t incomingSeq;
    bool accepted;
  } cases[] = {
      {"new item", std::nullopt, std::nullopt, 0, true},
      {"equal seq", 5, std::nullopt, 5, false},
      {"older seq", 5, std::nullopt, 4, false},
      {"newer seq", 5, std::nullopt, 6, true},
      {"at the tombstone", std::nullopt, 7, 7, false},
      {"below the tombstone", std::nullopt, 7, 6, false},
      {"above the tombstone", std::nullopt, 7, 8, true},
      {"above an older tombstone, equal to the row", 5, 3, 5, false},
      {"above an older tombstone and the row", 5, 3, 6, true},
  };
  // A new identifier for each case lets all of them share one store without touching each other's
  // rows or tombstones.
  int number = 0;
  for (const auto& c : cases) {
    const std::string id = "item-" + std::to_string(++number);
    // The tombstone has to be set before the row is offered. In the other order the removal would
    // delete the row that the case depends on.
    if (c.tombstone) remove(id, *c.tombstone);
    if (c.storedSeq) {
      ASSERT_TRUE(offer(fileRecord(id, "f", "old name", *c.storedSeq)).has_value()) << c.label;
    }
    // Read after the setup, because an accepted setup record has used a number of its own.
    const std::int64_t sequenceBefore = index->fpSequence();

    auto incoming = fileRecord(id, "f", "new name", c.incomingSeq);
    const auto change = offer(incoming);

    // The bare rule gets the same inputs as the store did, so the rule and what upsertIfAccepted
    // really does cannot drift apart.
    EXPECT_EQ(SQLiteProviderLocalIndex::accepts(c.incomingSeq, c.storedSeq, c.tombstone), c.accepted) << c.label;
    const auto stored = index->item(ItemID(id));
    if (c.accepted) {
      EXPECT_EQ(change, (ProviderFPChange{.seq = sequenceBefore + 1, .itemID = ItemID(id), .kind = Kind::updated}))
          << c.label;
      ASSERT_TRUE(stored.has_value()) << c.label;
      EXPECT_EQ(stored->record, incoming) << c.label;
    } else {
      EXPECT_EQ(change, std::nullopt) << c.label;
      EXPECT_EQ(index->fpSequence(), sequenceBefore) << c.label;
      // The refused tombstone cases have no row at all; where there is one, it must still have its
      // old name.
      if (stored) {
        EXPECT_EQ(stored->record.name, "old name") << c.label;
      }
    }
  }
}

TEST_F(AcceptanceStore, AServerRecordNeverChangesLocalStateAndAnEqualOneYieldsNoEntry) {
  const auto record = fileRecord("a", "f", "a.txt", 3);
  const ProviderLocalItem local{.record = record,
                                .syncState = SyncState::pendingUpload,
                                .cachedContentPath = "/cache/a",
                                .localOnly = true,
                                .materialized = true};
  // Sets each local field, and a listing generation of 6, so a server record that resets one of
  // them is caught.
  index->write([&] { index->writeItem(local, 6); });
  const std::int64_t sequenceBefore = index->fpSequence();

  // Calls upsert directly, because upsertIfAccepted would already refuse the equal seq. The
  // missing entry is therefore due to the record being identical to the stored one.
  const auto equal = index->write([&] { return index->upsert(record, index->loadItem(record.itemID)); });
  EXPECT_EQ(equal, std::nullopt);
  EXPECT_EQ(index->fpSequence(), sequenceBefore);
  EXPECT_EQ(index->loadItem(record.itemID), (ProviderStoredItem{.item = local, .seenGeneration = 6}));

  auto renamed = record;
  renamed.name = "b.txt";
  renamed.seq = 4;
  EXPECT_TRUE(offer(renamed).has_value());
  // Expects the record part alone to change. The parent f has no folder row, so there is no newer
  // generation to stamp and 6 stays.
  auto expected = local;
  expected.record = renamed;
  EXPECT_EQ(index->loadItem(record.itemID), (ProviderStoredItem{.item = expected, .seenGeneration = 6}));
}

// The stamp is the parent's generation at the moment of acceptance: 12 under the folder being
// listed. The unknown folder's 13 is not used, and an item without a parent gets no stamp.
TEST_F(AcceptanceStore, AnAcceptedRecordIsStampedWithItsHeldParentsListingGeneration) {
  index->write([&] {
    index->saveFolder(ItemID("held"), ProviderFolderRow{.state = ProviderListingState::listing, .generation = 12});
    index->saveFolder(ItemID("unknown"), ProviderFolderRow{.state = ProviderListingState::unknown, .generation = 13});
  });
  offer(fileRecord("under-held", "held", "a"));
  offer(fileRecord("under-unknown", "unknown", "b"));
  offer(fileRecord("under-no-row", "no-row", "c"));
  offer(folderRecord("top", std::nullopt, "Top"));
  EXPECT_EQ(index->loadItem(ItemID("under-held"))->seenGeneration, 12);
  EXPECT_EQ(index->loadItem(ItemID("under-unknown"))->seenGeneration, std::nullopt);
  EXPECT_EQ(index->loadItem(ItemID("under-no-row"))->seenGeneration, std::nullopt);
  EXPECT_EQ(index->loadItem(ItemID("top"))->seenGeneration, std::nullopt);
}

TEST_F(AcceptanceStore, PresenceAndHeldFolders) {
  index->setRoots({V3Root{RootID("r"), ItemID("top"), "Top", V3NameRules::apfsDefault({}),
                          V3DeleteDisposition::originTrash}},
                  1);
  offer(fileRecord("a", "top", "a"));
  index->write([&] {
    index->saveFolder(ItemID("top"), ProviderFolderRow{.state = ProviderListingState::complete});
    index->saveFolder(ItemID("dropped"), ProviderFolderRow{.state = ProviderListingState::unknown});
  });
  EXPECT_TRUE(index->isPresent(ItemID("top")));  // a root's folder before any row for it
  EXPECT_FALSE(index->itemExists(ItemID("top")));
  EXPECT_TRUE(index->isPresent(ItemID("a")));
  EXPECT_FALSE(index->isPresent(ItemID("b")));
  // A folder row is not enough to count as held: one in the unknown state gives the same answer as
  // no row or no identifier.
  EXPECT_TRUE(index->isHeld(ItemID("top")));
  EXPECT_FALSE(index->isHeld(ItemID("dropped")));
  EXPECT_FALSE(index->isHeld(ItemID("no-row")));
  EXPECT_FALSE(index->isHeld(std::nullopt));
}

TEST_F(AcceptanceStore, RemovingASubtreeReportsEachRowByDepthThenIdentifierAndTombstonesEverything) {
  // Identifiers chosen so that neither insertion order nor plain identifier order is depth order.
  testing::store(*index, {
                             folderRecord("m-top", std::nullopt, "Top"),
                             folderRecord("z-sub", "m-top", "Sub"),
                             fileRecord("a-deep", "z-sub", "deep.txt"),
                             fileRecord("k-file", "m-top", "k.txt"),
                             fileRecord("b-deep", "z-sub", "deeper.txt"),
                             fileRecord("outside", "elsewhere", "x.txt"),
                         });
  index->write([&] {
    index->saveFolder(ItemID("m-top"), ProviderFolderRow{.state = ProviderListingState::complete});
    index->saveFolder(ItemID("z-sub"), ProviderFolderRow{.state = ProviderListingState::partial});
    index->saveFolder(ItemID("elsewhere"), ProviderFolderRow{.state = ProviderListingState::partial});
  });
  const std::int64_t sequenceBefore = index->fpSequence();

  const auto changes = remove("m-top", 40);
  // Depth comes first: m-top, then k-file and z-sub one level down, then a-deep and b-deep below
  // z-sub. Within a level the identifiers decide.
  EXPECT_EQ(idsOf(changes), (std::vector<std::string>{"m-top", "k-file", "z-sub", "a-deep", "b-deep"}));
  for (std::size_t position = 0; position < changes.size(); ++position) {
    // The numbers run on without gaps from the last one used, in the order in which the entries
    // are returned.
    EXPECT_EQ(changes[position].seq, sequenceBefore + 1 + static_cast<std::int64_t>(position));
    EXPECT_EQ(changes[position].kind, Kind::deleted);
  }
  for (const char* id : {"m-top", "z-sub", "a-deep", "k-file", "b-deep"}) {
    EXPECT_EQ(index->item(ItemID(id)), std::nullopt) << id;
    EXPECT_EQ(index->tombstoneSeq(ItemID(id)), 40) << id;
  }
  // The folder row goes along with the item, so no listing state remains for a removed folder,
  // while the one outside the subtree is kept.
  EXPECT_EQ(index->loadFolder(ItemID("z-sub")), std::nullopt);
  EXPECT_TRUE(index->loadFolder(ItemID("elsewhere")).has_value());
  EXPECT_TRUE(index->item(ItemID("outside")).has_value());

  // A rowless identifier is tombstoned without an entry; tombstones are only raised.
  EXPECT_TRUE(remove("never-stored", 8).empty());
  EXPECT_EQ(index->tombstoneSeq(ItemID("never-stored")), 8);
  EXPECT_TRUE(remove("a-deep", 30).empty());
  // A tombstone of 30 would lower the existing 40 and let in records the first removal had ruled
  // out, so the higher value stays.
  EXPECT_EQ(index->tombstoneSeq(ItemID("a-deep")), 40);

  // The tombstone of 40 still refuses a record at 40 and lets one at 41 through, even though the
  // parent m-top has itself been removed.
  EXPECT_FALSE(offer(fileRecord("k-file", "m-top", "k.txt", 40)).has_value());
  EXPECT_TRUE(offer(fileRecord("k-file", "m-top", "k.txt", 41)).has_value());
  EXPECT_EQ(file.raw().value("PRAGMA integrity_check"), "ok");
}

// Each of a and b names the other as its parent, so a walk down from a comes back to a and needs a
// bound to stop. Each row must still be reported once, at its smallest depth: a, then b and c.
TEST_F(AcceptanceStore, ACycleOfParentLinksEndsAtTheDepthBound) {
  testing::store(*index, {folderRecord("a", "b", "A"), folderRecord("b", "a", "B"), fileRecord("c", "a", "c.txt")});
  const auto changes = remove("a", 1);
  EXPECT_EQ(idsOf(changes), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(index->workingSet(std::nullopt, 10).size(), 0u);
}

TEST_F(AcceptanceStore, ARemovalThatCollidesWithAnotherWriterIsUndoneAndTheNextOneFollowsIt) {
  testing::store(*index, {folderRecord("f", std::nullopt, "F"), fileRecord("a", "f", "a")});
  // The number that the index would use next, which the raw connection now takes for an entry of
  // its own while moving the stored counter along with it.
  const std::int64_t taken = index->fpSequence() + 1;
  auto raw = file.raw();
  raw.exec("INSERT INTO fp_changes VALUES(" + std::to_string(taken) + ", 'other', 0)");
  raw.exec("UPDATE meta SET value = '" + std::to_string(taken) + "' WHERE key = 'fp_seq'");

  // The removal needs several writes, and a collision has to undo them together: the row is still
  // there, no tombstone remains, and the sequence reads as the other writer left it.
  EXPECT_THROW(remove("f", 1), ProviderStoreError);
  EXPECT_TRUE(index->item(ItemID("a")).has_value());
  EXPECT_EQ(index->tombstoneSeq(ItemID("f")), std::nullopt);
  EXPECT_EQ(index->fpSequence(), taken);

  // The same removal now succeeds and numbers its entries after the other writer's, so a failed
  // attempt does not leave the index stuck on an outdated number.
  const auto changes = remove("f", 1);
  EXPECT_EQ(changes, (std::vector<ProviderFPChange>{{.seq = taken + 1, .itemID = ItemID("f"), .kind = Kind::deleted},
                                                    {.seq = taken + 2, .itemID = ItemID("a"), .kind = Kind::deleted}}));
}

}  // namespace provider_record_acceptance_test
}  // namespace kestrova
