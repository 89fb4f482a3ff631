/*
 * Tests the SQLite provider index at the level of its rows, its cached values and its
 * transactions. The usual pattern is to open an index on a temporary file, change rows through a
 * second plain connection, and see what the index makes of them. Item and folder rows are read
 * from the database on demand, whereas roots, server anchor and journal positions are cached, so
 * tests that alter those in meta open the index again afterwards. Tests that need no second
 * connection use an in-memory store. The last test checks that a rolled back write also leaves the
 * cache as it was.
 */
#include <gtest/gtest.h>

#include <functional>

#include "phone/store/ProviderStoreTestSupport.h"
#include "core/v3/V3SortKey.h"
#include "platform/encoding/Hex.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace sq_lite_provider_local_index_test {

using testing::fileRecord;
using testing::folderRecord;
using testing::StoreFile;

// The number ties the root to its top item: root("1", ...) is root-1 with item top-1, the ID the
// last test looks for among the tombstones.
V3Root root(const std::string& number, const std::string& displayName) {
  return V3Root{RootID("root-" + number), ItemID("top-" + number), displayName, V3NameRules::apfsDefault({}),
                V3DeleteDisposition::originTrash};
}

// Returns the error so that the caller can compare its content. If nothing is thrown, the test is
// marked as failed and a placeholder error is returned; exceptions of another type pass through.
ProviderStoreError storeErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProviderStoreError& error) {
    return error;
  }
  ADD_FAILURE() << "no ProviderStoreError";
  return ProviderStoreError::sqlite(0, "none");
}

TEST(SQLiteProviderLocalIndex, ANewStoreStartsItsJournalAtTheGivenPositionAndKeepsItsStateAcrossReopening) {
  // A start other than zero shows that the positions count from the given value and not from a
  // fixed one.
  for (const std::int64_t start : {0, 57}) {
    StoreFile file;
    {
      auto index = file.open(start);
      EXPECT_EQ(index->fpSequence(), start);
      EXPECT_EQ(index->fpFloor(), start);
      EXPECT_EQ(index->serverAnchor(), std::nullopt);
      EXPECT_EQ(index->roots(), std::nullopt);
      EXPECT_EQ(index->path(), file.path);
    }
    // Another process stores an anchor; this one trims the journal and stores roots.
    file.raw().exec("INSERT INTO meta VALUES('server_anchor', 'ep1:40')");
    // The 999 must have no effect, because the store already exists and keeps its own position.
    // The anchor was inserted while no index was open, so this opening picks it up.
    auto index = file.open(999);
    // Keeps just the newest journal entry. From 57, the two appended changes take 58 and 59 and
    // the new root takes 60, which leaves the sequence at start + 3, the floor at start + 2 = 59
    // and one row after it.
    index->setFPRetention(1);
    index->appendFPChanges({{ItemID("x"), ProviderFPChange::Kind::updated}, {ItemID("y"), ProviderFPChange::Kind::deleted}});
    index->setRoots({root("1", "Documents")}, 4);
    const auto roots = index->roots();
    // Closes the index, so the values checked next can only come from the file.
    index.reset();

    auto reopened = file.open(999);
    EXPECT_EQ(reopened->fpSequence(), start + 3);
    EXPECT_EQ(reopened->fpFloor(), start + 2);
    EXPECT_EQ(reopened->serverAnchor(), V3Anchor("ep1", 40));
    EXPECT_EQ(reopened->roots(), roots);
    EXPECT_EQ(reopened->fpChanges(start + 2, 10).changes.size(), 1u);
  }
}

TEST(SQLiteProviderLocalIndex, CachedValuesFallBackWhereMetaIsMissingOrUnreadable) {
  StoreFile file;
  // Creates the store with its journal at 12 and closes it at once; the raw connection then edits
  // meta without an open index.
  file.open(12).reset();
  auto raw = file.raw();
  raw.exec("DELETE FROM meta WHERE key = 'fp_floor'");
  raw.exec("INSERT INTO meta VALUES('roots', '[]'), ('server_anchor', 'not an anchor')");
  auto index = file.open();
  // Without its own row the floor falls back to the journal position, here 12.
  EXPECT_EQ(index->fpFloor(), 12);
  EXPECT_EQ(index->roots(), std::nullopt);  // no roots_version
  EXPECT_EQ(index->serverAnchor(), std::nullopt);
  index.reset();

  raw.exec("INSERT INTO meta VALUES('roots_version', '3')");
  // An empty list with a version is a stored state of its own, different from no roots at all.
  // Each file.open() here is a new index that reads meta afresh.
  EXPECT_EQ(file.open()->roots(), (ProviderStoredRoots{.roots = {}, .rootsVersion = 3}));
  raw.exec("UPDATE meta SET value = 'x3' WHERE key = 'roots_version'");
  EXPECT_EQ(file.open()->roots(), std::nullopt);
  raw.exec("UPDATE meta SET value = '3' WHERE key = 'roots_version'");
  // An unreadable version merely means no roots, but roots whose JSON has the wrong shape, here a
  // number as rootID, make the opening itself fail.
  raw.exec("UPDATE meta SET value = '[{\"rootID\": 1}]' WHERE key = 'roots'");
  EXPECT_THROW(file.open(), JsonError);
}

TEST(SQLiteProviderLocalIndex, AStoreOfAnotherSchemaVersionIsRefused) {
  StoreFile file;
  file.open().reset();
  file.raw().exec("UPDATE meta SET value = '2' WHERE key = 'schema_version'");
  // The error carries the version found in the file, which is 2, and not the one the code expects.
  EXPECT_EQ(storeErrorOf([&] { file.open(); }), ProviderStoreError::schemaMismatch(2));
}

TEST(SQLiteProviderLocalIndex, AnItemRowRoundTripsWithEveryOptionalSetOrUnset) {
  StoreFile file;
  auto index = file.open();
  // The values are chosen to be easy to lose: a child count of 0 must not read back as unset, a
  // time before 1970 must keep its sign, and the name has letters outside ASCII.
  ProviderLocalItem full{
      .record =
          V3ItemRecord{
              .itemID = ItemID("item-full"),
              .parentID = ItemID("item-parent"),
              .rootID = RootID("root-1"),
              .name = "Straße Ärger.pdf",
              .kind = V3ItemKind::package,
              .size = 4096,
              .modifiedAt = -5,
              .contentHash = "sha256:ab",
              .generation = 7,
              .seq = 9,
              .childCount = 0,
              .folderVersion = V3FolderVersion("ep1", 12),
          },
      .syncState = SyncState::pendingUpload,
      .cachedContentPath = "/cache/item-full",
      .localOnly = true,
      .materialized = true,
  };
  // Leaves out the parent and the other optional fields and has an empty name, to show that unset
  // values come back unset.
  ProviderLocalItem bare{.record = V3ItemRecord{.itemID = ItemID("item-bare"),
                                                .rootID = RootID("root-1"),
                                                .name = "",
                                                .kind = V3ItemKind::file,
                                                .seq = 1}};
  // writeItem takes the seen generation apart from the item, and loadItem returns the two
  // together.
  index->write([&] {
    index->writeItem(full, 3);
    index->writeItem(bare, std::nullopt);
  });
  EXPECT_EQ(index->loadItem(full.record.itemID), (ProviderStoredItem{.item = full, .seenGeneration = 3}));
  EXPECT_EQ(index->loadItem(bare.record.itemID), (ProviderStoredItem{.item = bare, .seenGeneration = std::nullopt}));
  EXPECT_EQ(index->item(ItemID("item-absent")), std::nullopt);

  auto raw = file.raw();
  // The key is built from the folded name: capitals become small and ß becomes ss, and a package
  // gets the same key as a folder of that name. A file with an empty name has just the byte 01.
  EXPECT_EQ(raw.value("SELECT lower(hex(sort_key)) FROM items WHERE item_id = 'item-full'"),
            Hex::encode(V3SortKey::make("strasse ärger.pdf", V3ItemKind::folder)));
  EXPECT_EQ(raw.value("SELECT lower(hex(sort_key)) FROM items WHERE item_id = 'item-bare'"), "01");
  // Both columns must hold a real NULL, whose type name is null, so the joined text is nullnull.
  EXPECT_EQ(raw.value("SELECT typeof(last_used_at) || typeof(parent_id) FROM items WHERE item_id = 'item-bare'"),
            "nullnull");

  // A rewrite keeps last_used_at, which the store itself never writes.
  raw.exec("UPDATE items SET last_used_at = 77 WHERE item_id = 'item-full'");
  // Writes the same item with another seen generation. If the write replaced the whole row instead
  // of updating it, the 77 set above would be gone.
  index->write([&] { index->writeItem(full, 4); });
  EXPECT_EQ(raw.value("SELECT last_used_at FROM items WHERE item_id = 'item-full'"), "77");
}

TEST(SQLiteProviderLocalIndex, SyncStatesReadBackByNameAndAnythingElseAsSynced) {
  StoreFile file;
  auto index = file.open();
  testing::store(*index, {fileRecord("a", "f", "a.txt")});
  auto raw = file.raw();
  for (const auto state : allCases<SyncState>()) {
    // The index stays open throughout, so this also shows that item reads the row each time
    // instead of a cached copy.
    raw.exec("UPDATE items SET sync_state = '" + std::string(rawValue(state)) + "'");
    EXPECT_EQ(index->item(ItemID("a"))->syncState, state) << rawValue(state);
  }
  // Names are matched exactly, including case. The 3 is stored in a text column and so becomes the
  // text 3, which is no state name either.
  for (const char* stored : {"'Pending'", "'SYNCED'", "''", "NULL", "3"}) {
    raw.exec(std::string("UPDATE items SET sync_state = ") + stored);
    EXPECT_EQ(index->item(ItemID("a"))->syncState, SyncState::synced) << stored;
  }
}

TEST(SQLiteProviderLocalIndex, RowsThatDoNotTurnBackIntoRecordsAreCorrupt) {
  StoreFile file;
  auto index = file.open();
  testing::store(*index, {fileRecord("a", "f", "a.txt")});
  // Gives folder f a row, which the last check of this test damages.
  index->write([&] { index->saveFolder(ItemID("f"), ProviderFolderRow{.state = ProviderListingState::partial}); });
  auto raw = file.raw();
  const auto items = ProviderStoreError::corruptRow("items");
  // Each case spoils one column and then restores it, so that the next case sees only its own
  // damage. The record is a file, whose kind is stored as 2; 3 and -1 are not valid kinds. A
  // folder version needs a colon, as in ep1:12, and root and parent IDs may not be empty.
  const struct {
    const char* damage;
    const char* repair;
  } itemCases[] = {
      {"UPDATE items SET kind = 3", "UPDATE items SET kind = 2"},
      {"UPDATE items SET kind = -1", "UPDATE items SET kind = 2"},
      {"UPDATE items SET folder_version = 'ep1-12'", "UPDATE items SET folder_version = NULL"},
      {"UPDATE items SET root_id = ''", "UPDATE items SET root_id = 'root-1'"},
      {"UPDATE items SET parent_id = ''", "UPDATE items SET parent_id = 'f'"},
  };
  for (const auto& c : itemCases) {
    raw.exec(c.damage);
    EXPECT_EQ(storeErrorOf([&] { index->item(ItemID("a")); }), items) << c.damage;
    // Reading many rows must fail like reading one: a corrupt row is not silently left out of the
    // working set.
    EXPECT_EQ(storeErrorOf([&] { index->workingSet(std::nullopt, 10); }), items) << c.damage;
    raw.exec(c.repair);
    EXPECT_TRUE(index->item(ItemID("a")).has_value()) << c.repair;
  }
  // Four is not a listing state, and the error names the folders table rather than items.
  raw.exec("UPDATE folders SET listing_state = 4");
  EXPECT_EQ(storeErrorOf([&] { index->loadFolder(ItemID("f")); }), ProviderStoreError::corruptRow("folders"));
}

TEST(SQLiteProviderLocalIndex, FolderRowsRoundTripAndUnreadableValuesReadAsNone) {
  StoreFile file;
  auto index = file.open();
  // Sets each optional value and flag away from its default, so a column that is not saved or is
  // read from the wrong place shows up. Generation 8 and completed generation 7 differ for the
  // same reason.
  const ProviderFolderRow full{
      .serverVersion = V3FolderVersion("ep1", 3),
      .state = ProviderListingState::complete,
      .generation = 8,
      .nextCursor = V3Cursor::fromRawValue("abc_-9"),
      .maxPageAnchor = V3Anchor("ep1", 44),
      .pendingVersion = V3FolderVersion("ep1", 4),
      .lastPageWritten = true,
      .needsRevalidation = true,
      .completedGeneration = 7,
  };
  index->write([&] {
    index->saveFolder(ItemID("full"), full);
    index->saveFolder(ItemID("bare"), ProviderFolderRow{});
  });
  EXPECT_EQ(index->loadFolder(ItemID("full")), full);
  // A saved row with nothing but defaults is found, while a folder that was never saved gives no
  // row at all.
  EXPECT_EQ(index->loadFolder(ItemID("bare")), ProviderFolderRow{});
  EXPECT_EQ(index->loadFolder(ItemID("none")), std::nullopt);

  // Unlike an item's folder version, unreadable versions, cursors and anchors in a folder row do
  // not make the row corrupt; each reads as unset. The flag 5 reads as true.
  file.raw().exec(
      "UPDATE folders SET server_version = 'x', next_cursor = 'not a cursor!', max_page_anchor = 'ep1.4',"
      " pending_version = '', last_page_written = 5 WHERE item_id = 'full'");
  const auto damaged = index->loadFolder(ItemID("full"));
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->serverVersion, std::nullopt);
  EXPECT_EQ(damaged->nextCursor, std::nullopt);
  EXPECT_EQ(damaged->maxPageAnchor, std::nullopt);
  EXPECT_EQ(damaged->pendingVersion, std::nullopt);
  EXPECT_TRUE(damaged->lastPageWritten);
}

TEST(SQLiteProviderLocalIndex, TheRequestLedgerKeepsTheThousandNewest) {
  auto index = SQLiteProviderLocalIndex::inMemory(0);
  std::vector<Uuid> requests;
  // One request more than the ledger keeps, each a millisecond later than the one before, so only
  // number 0 has to go.
  for (int number = 0; number < 1001; ++number) {
    requests.push_back(Uuid::random());
    index->markRequestProcessed(requests.back(), Date(std::chrono::milliseconds(1'000 + number)));
  }
  EXPECT_FALSE(index->hasProcessedRequest(requests[0]));
  for (int number = 1; number < 1001; ++number) EXPECT_TRUE(index->hasProcessedRequest(requests[number])) << number;
}

TEST(SQLiteProviderLocalIndex, MarkingARequestAgainKeepsOneRowWithTheLaterTime) {
  StoreFile file;
  auto index = file.open();
  const Uuid request = Uuid::random();
  index->markRequestProcessed(request, Date(std::chrono::microseconds(1'500'999)));
  // The time of the second call replaces the first even though it is the earlier instant. It is
  // stored in milliseconds: -2,500,999 microseconds become -2500, where rounding down would give
  // -2501.
  index->markRequestProcessed(request, Date(std::chrono::microseconds(-2'500'999)));
  auto raw = file.raw();
  EXPECT_EQ(raw.column("SELECT request_id || ' ' || processed_at FROM processed_requests"),
            std::vector<std::string>{request.uuidString() + " -2500"});  // truncated toward zero
}

TEST(SQLiteProviderLocalIndex, EqualTimesKeepTheGreaterRequestTextsAtTheLimit) {
  auto index = SQLiteProviderLocalIndex::inMemory(0);
  // The random IDs sort after this one as text. With 1001 requests of the same time, the text
  // decides which is dropped, so this one goes.
  const Uuid low = Uuid::fromString("00000000-0000-4000-8000-000000000000").value();
  index->markRequestProcessed(low, Date(std::chrono::seconds(1)));
  for (int number = 0; number < 1000; ++number) index->markRequestProcessed(Uuid::random(), Date(std::chrono::seconds(1)));
  EXPECT_FALSE(index->hasProcessedRequest(low));
}

TEST(SQLiteProviderLocalIndex, CountsAllItemsAndPartOrWhollyListedFolders) {
  auto index = SQLiteProviderLocalIndex::inMemory(0);
  testing::store(*index, {folderRecord("f", std::nullopt, "F"), fileRecord("a", "f", "a"), fileRecord("b", "f", "b")});
  index->write([&] {
    // Only complete and partial count as listed, which gives 2 of these four rows. The known items
    // are 3 because the folder is counted along with its two files.
    index->saveFolder(ItemID("complete"), ProviderFolderRow{.state = ProviderListingState::complete});
    index->saveFolder(ItemID("partial"), ProviderFolderRow{.state = ProviderListingState::partial});
    index->saveFolder(ItemID("listing"), ProviderFolderRow{.state = ProviderListingState::listing});
    index->saveFolder(ItemID("unknown"), ProviderFolderRow{.state = ProviderListingState::unknown});
  });
  EXPECT_EQ(index->counts(), (ProviderStoreCounts{.knownItems = 3, .listedFolders = 2}));
}

TEST(SQLiteProviderLocalIndex, LegacyValuesReadAsNothingUnlessWhole) {
  StoreFile file;
  auto index = file.open();
  auto raw = file.raw();
  // The anchor is Base64, so AQID stands for the bytes 1, 2, 3. The value counts only if both rows
  // exist and both can be read: a star is outside the Base64 alphabet, and seventeen is not a
  // number in digits.
  const struct {
    const char* syncAnchor;
    const char* anchorSeq;
    std::optional<ProviderLegacySnapshotAnchor> expected;
  } cases[] = {
      {"AQID", "17", ProviderLegacySnapshotAnchor{.data = {1, 2, 3}, .fpSequence = 17}},
      {"AQID", nullptr, std::nullopt},
      {nullptr, "17", std::nullopt},
      {"AQI*", "17", std::nullopt},
      {"AQID", "seventeen", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts each case without legacy rows. The index is not reopened, so these values are looked
    // up in the table on each call.
    raw.exec("DELETE FROM meta WHERE key LIKE 'legacy%'");
    if (c.syncAnchor) raw.exec(std::string("INSERT INTO meta VALUES('legacy_snapshot_sync_anchor', '") + c.syncAnchor + "')");
    if (c.anchorSeq) raw.exec(std::string("INSERT INTO meta VALUES('legacy_snapshot_anchor_seq', '") + c.anchorSeq + "')");
    EXPECT_EQ(index->legacySnapshotAnchor(), c.expected) << (c.syncAnchor ? c.syncAnchor : "-");
  }
  EXPECT_EQ(index->importState(), std::nullopt);
  raw.exec("INSERT INTO meta VALUES('import_state', 'complete')");
  EXPECT_EQ(index->importState(), "complete");

  // After closing, the optional meta lookups answer with nothing, while reading an item fails with
  // code 21, SQLite's code for misuse.
  index->close();
  EXPECT_EQ(index->importState(), std::nullopt);
  EXPECT_EQ(index->legacySnapshotAnchor(), std::nullopt);
  EXPECT_EQ(storeErrorOf([&] { index->item(ItemID("a")); }), ProviderStoreError::sqlite(21, "closed"));
  EXPECT_EQ(index->fpSequence(), 0);  // cached values stay readable
}

TEST(SQLiteProviderLocalIndex, AWriteThatFailsInsideItsTransactionLeavesTheCachedStateAsBefore) {
  StoreFile file;
  // The journal starts at 10, the new root takes 11 and the appended change 12. Setting the
  // retention to 1 afterwards does not trim by itself, so the floor is still 10 and the rows are
  // 11 and 12.
  file.open(10).reset();
  file.raw().exec("INSERT INTO meta VALUES('server_anchor', 'ep1:5')");
  auto index = file.open();
  index->setRoots({root("1", "Documents")}, 1);  // journal 11
  index->appendFPChanges({{ItemID("x"), ProviderFPChange::Kind::updated}});  // 12
  index->setFPRetention(1);
  const auto rootsBefore = index->roots();
  const auto rowsBefore = file.raw().column("SELECT seq FROM fp_changes ORDER BY seq");

  // Another connection takes position 14, so the second of the two new roots collides after the
  // first has trimmed the journal and raised the floor.
  file.raw().exec("INSERT INTO fp_changes VALUES(14, 'other', 0)");
  // The first new root takes 13 and the second wants 14, which is occupied. Code 19 is SQLite's
  // constraint failure, here from the primary key of the journal.
  EXPECT_EQ(storeErrorOf([&] { index->setRoots({root("2", "Pictures"), root("3", "Music")}, 2); }).code(), 19);

  // The cached sequence and floor had already moved inside the transaction, so they must be set
  // back along with the rows; otherwise the index would go on from positions the file does not
  // have.
  EXPECT_EQ(index->fpSequence(), 12);
  EXPECT_EQ(index->fpFloor(), 10);
  EXPECT_EQ(index->serverAnchor(), V3Anchor("ep1", 5));
  EXPECT_EQ(index->roots(), rootsBefore);
  // The file must hold 11 and 12 as before plus the foreign 14, which was committed separately and
  // so survives the rollback.
  auto rowsAfter = rowsBefore;
  rowsAfter.push_back("14");
  EXPECT_EQ(file.raw().column("SELECT seq FROM fp_changes ORDER BY seq"), rowsAfter);
  EXPECT_EQ(file.raw().value("SELECT value FROM meta WHERE key = 'roots_version'"), "1");
  // The new list no longer contains root 1, but since the write was undone, its top item must not
  // be left marked as deleted.
  EXPECT_EQ(index->tombstoneSeq(ItemID("top-1")), std::nullopt);
}

}  // namespace sq_lite_provider_local_index_test
}  // namespace kestrova
