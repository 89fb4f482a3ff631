/*
 * Tests the whole path from a folder of legacy files to a provider store: which outcome an opening
 * gives, what lands in the tables, and what is left on disk after a failure. The importer fills a
 * separate build file and puts it at the store path when it is done, so many tests check both
 * paths. openOrImport, reached through LegacyFolder::open, turns unreadable legacy content into an
 * empty, marked store, whereas importLegacy throws. The tests set Options to shrink batches, stop
 * midway or act at a checkpoint.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "phone/store/LegacyImportTestSupport.h"
#include "phone/store/LegacyJSONStream.h"
#include "phone/store/ProviderStoreTestSupport.h"

namespace kestrova {
namespace legacy_snapshot_importer_test {

using testing::LegacyFolder;
using testing::legacyItem;
using testing::legacySnapshot;
using testing::RawStore;
using Importer = LegacySnapshotImporter;
using Outcome = LegacySnapshotImporter::Outcome;

constexpr const char* kSnapshot = "provider-snapshot.json";
constexpr const char* kChangeLog = "provider-changes.json";
constexpr const char* kAnchor = "direct-lan-v2-anchor.json";

// The folder rows, "id server_version state generation last_page completed revalidate", by id.
std::vector<std::string> folderRows(const std::filesystem::path& store) {
  return RawStore(store).column(
      "SELECT item_id || ' ' || server_version || ' ' || listing_state || ' ' || listing_generation || ' ' ||"
      " last_page_written || ' ' || completed_generation || ' ' || needs_revalidation FROM folders ORDER BY item_id");
}

// One folder and fileCount files under it, so the snapshot holds one item more than the argument:
// flatTree(599) has 600.
std::vector<ProviderItemSnapshot> flatTree(int fileCount) {
  std::vector<ProviderItemSnapshot> items = {legacyItem("top", std::nullopt, ItemKind::folder)};
  for (int index = 0; index < fileCount; ++index) items.push_back(legacyItem("f" + std::to_string(index), "top"));
  return items;
}

// Either legacy file would show if it were read: the snapshot is not valid and would mark the
// store unreadable, and the anchor is valid and would appear as the server anchor. A store made
// directly through the index has no import state, which is why none is expected.
TEST(LegacySnapshotImporter, APresentStoreIsOpenedAsItIsWithoutLookingAtLegacyFiles) {
  LegacyFolder folder;
  {
    // The block closes this index before open() works on the same path.
    SQLiteProviderLocalIndex index(folder.store, 0);
    testing::store(index, {testing::folderRecord("kept", std::nullopt, "Kept")});
  }
  folder.write(kSnapshot, "[] not even an object");
  folder.write(kAnchor, R"({"anchor":"ep-1:9"})");

  const auto opened = folder.open();
  EXPECT_EQ(opened.outcome, Outcome::opened());
  EXPECT_TRUE(opened.index->item(ItemID("kept")));
  EXPECT_EQ(opened.index->importState(), std::nullopt);
  EXPECT_EQ(opened.index->serverAnchor(), std::nullopt);
  EXPECT_EQ(folder.read(kSnapshot), "[] not even an object");
}

// The build file of a crashed run is no store and must not be taken for one. It is removed even
// though there is nothing to import.
TEST(LegacySnapshotImporter, WithoutLegacyFilesAFreshStoreIsCreatedAndALeftoverBuildFileRemoved) {
  LegacyFolder folder;
  std::filesystem::create_directories(folder.store.parent_path());
  std::ofstream(folder.building()) << "half a store from an earlier crash";

  const auto opened = folder.open();
  EXPECT_EQ(opened.outcome, Outcome::fresh());
  EXPECT_EQ(opened.index->importState(), "fresh");
  EXPECT_EQ(opened.index->counts().knownItems, 0);
  EXPECT_FALSE(std::filesystem::exists(folder.building()));
}

// The anchor file is held to a softer rule than the snapshot and the change log: null, a wrong
// type or broken JSON just means no anchor, and the outcome is still an import. Members beside
// "anchor" are ignored.
TEST(LegacySnapshotImporter, AnAnchorFileAloneGivesAnEmptyImportedStoreAndOnlyAValidAnchorCounts) {
  struct Case {
    std::string anchorFile;
    std::optional<V3Anchor> anchor;
  };
  const Case cases[] = {
      {R"({"anchor":"ep-1:42","other":true})", V3Anchor("ep-1", 42)},
      {R"({"anchor":null})", std::nullopt},
      {R"({"anchor":"no separator"})", std::nullopt},
      {R"({"anchor":7})", std::nullopt},
      {R"(["ep-1:42"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    LegacyFolder folder;
    folder.write(kAnchor, c.anchorFile);
    const auto opened = folder.open();
    // Apart from the anchor the report must equal a default one, since there were no items and no
    // log.
    Importer::Report expected;
    expected.serverAnchor = c.anchor;
    EXPECT_EQ(opened.outcome, Outcome::imported(expected)) << c.anchorFile;
    EXPECT_EQ(opened.index->serverAnchor(), c.anchor) << c.anchorFile;
    EXPECT_EQ(opened.index->importState(), "imported");
    EXPECT_EQ(opened.index->legacySnapshotAnchor(), std::nullopt);
    // Without a snapshot no key beginning with "legacy" may be written, so the two journal
    // counters are the whole result, both at 0.
    EXPECT_EQ(RawStore(folder.store)
                  .column("SELECT key || '=' || value FROM meta WHERE key LIKE 'legacy%'"
                          " OR key IN ('fp_seq', 'fp_floor') ORDER BY key"),
              (std::vector<std::string>{"fp_floor=0", "fp_seq=0"}));
  }
}

// Each case is run twice on the same folder. importLegacy must throw the exact error and leave
// neither a build file nor a store, and then open() must turn the same failure into an empty store
// marked legacyUnreadable. The legacy file has to keep its bytes through both.
TEST(LegacySnapshotImporter, UnreadableLegacyFilesGiveAnEmptyStoreMarkedSoAndStayUntouched) {
  const std::string validItems =
      R"([{"itemID":"a","rootID":"r","name":"a","kind":"folder","size":0,)"
      R"("modifiedAt":"2024-01-01T00:00:00Z","generation":{"value":1},"syncState":"synced"}])";
  // Stops just before the items array, so a case has to add the array and the closing brace. That
  // lets one case put a second document behind a valid one.
  const std::string header = R"({"schemaVersion":1,"generatedAt":"2024-01-01T00:00:00Z","items":)";
  // The name alone fills the limit, so its quotes and the item around it push the value over.
  const std::string hugeName(LegacyJSONStream::maxValueBytes, 'n');
  const auto malformed = [](const char* file) { return LegacySnapshotImportError::malformed(file); };
  struct Case {
    const char* file;
    std::string text;
    LegacySnapshotImportError error;
  };
  // A null is not treated alike everywhere: it is malformed for currentSequence and
  // snapshotSyncAnchor, though the change log tests accept it for expiredBeforeSequence. Text
  // after the document's closing brace is an error in both files.
  const Case cases[] = {
      {kSnapshot, "[" + validItems + "]", malformed(kSnapshot)},
      {kSnapshot, header + validItems + "} {}", malformed(kSnapshot)},
      {kSnapshot, R"({"schemaVersion":1,"items":)" + validItems + "}", malformed(kSnapshot)},
      {kSnapshot, R"({"generatedAt":"2024-01-01T00:00:00.5Z","items":[]})", malformed(kSnapshot)},
      {kSnapshot, R"({"generatedAt":[],"items":[]})", malformed(kSnapshot)},
      {kSnapshot, R"({"schemaVersion":"1","generatedAt":"2024-01-01T00:00:00Z"})", malformed(kSnapshot)},
      {kSnapshot, header + R"([{"itemID":"a"}]})", malformed(kSnapshot)},
      {kSnapshot, header + R"([{"name":")" + hugeName + R"("}]})", LegacySnapshotImportError::valueTooLarge(kSnapshot)},
      {kChangeLog, R"({"currentSequence":null})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":-1})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":1.5})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":"5"})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":99999999999999999999})", malformed(kChangeLog)},
      {kChangeLog, R"({"changes":[]})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":5,"changes":{}})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":5,"changes":[{"sequence":1,"kind":"updated"}]})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":5,"changes":[{"sequence":"1","kind":"updated","itemID":"a"}]})",
       malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":5,"knownItemIDs":["a",1]})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":5,"snapshotSyncAnchor":null})", malformed(kChangeLog)},
      {kChangeLog, R"({"currentSequence":5} [])", malformed(kChangeLog)},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one case holds a name of maxValueBytes characters.
    const std::string label = std::string(c.file) + ": " + c.text.substr(0, 80);
    LegacyFolder folder;
    // A valid anchor lies beside the bad file. It must not reach the store, or an empty store
    // would claim to be in step with the server up to that point.
    folder.write(kAnchor, R"({"anchor":"ep-1:42"})");
    folder.write(c.file, c.text);
    try {
      Importer::importLegacy(folder.legacy, folder.store, Importer::Options(std::nullopt));
      ADD_FAILURE() << "imported " << label;
    } catch (const LegacySnapshotImportError& error) {
      EXPECT_EQ(error, c.error) << label;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.building())) << label;
    EXPECT_FALSE(std::filesystem::exists(folder.store)) << label;

    const auto opened = folder.open();
    EXPECT_EQ(opened.outcome, Outcome::legacyUnreadable()) << label;
    EXPECT_EQ(opened.index->importState(), "legacyUnreadable") << label;
    EXPECT_EQ(opened.index->serverAnchor(), std::nullopt) << label;
    EXPECT_EQ(opened.index->counts().knownItems, 0) << label;
    EXPECT_FALSE(std::filesystem::exists(folder.building())) << label;
    EXPECT_EQ(folder.read(c.file), c.text) << label;
  }
}

// The default batch is 256 items, so 600 items go in as 256, 256 and 88. The checkpoint runs
// before a batch is written, and the counts it sees are therefore 0, 256 and 512.
TEST(LegacySnapshotImporter, ItemsArriveInBatchesAndAnInterruptedImportStartsOverNextTime) {
  LegacyFolder folder;
  folder.write(legacySnapshot(flatTree(599)));

  Importer::Options interrupted(std::nullopt);
  std::vector<std::string> rowsAtCheckpoints;
  interrupted.checkpoint = [&] {
    // Reads the build file through a connection of its own, so it sees just the rows already
    // committed.
    rowsAtCheckpoints.push_back(RawStore(folder.building()).value("SELECT COUNT(*) FROM items"));
  };
  // Stops after the second batch, so the third checkpoint is not reached and the build file is
  // left with 2 x 256 = 512 rows.
  interrupted.interruptAfterItemBatches = 2;
  try {
    folder.open(interrupted);
    ADD_FAILURE() << "the import was not interrupted";
  } catch (const LegacySnapshotImportError& error) {
    // open() passes an interruption on. Turning it into an unreadable store would put an empty
    // store in place and end later attempts at the import.
    EXPECT_EQ(error, LegacySnapshotImportError::interrupted());
  }
  EXPECT_EQ(rowsAtCheckpoints, (std::vector<std::string>{"0", "256"}));
  EXPECT_FALSE(std::filesystem::exists(folder.store));
  EXPECT_EQ(RawStore(folder.building()).value("SELECT COUNT(*) FROM items"), "512");

  Importer::Options whole(std::nullopt);
  rowsAtCheckpoints.clear();
  whole.checkpoint = interrupted.checkpoint;
  const auto opened = folder.open(whole);
  // The first count is 0 again, which shows that the 512 rows of the interrupted run were
  // discarded and not continued.
  EXPECT_EQ(rowsAtCheckpoints, (std::vector<std::string>{"0", "256", "512"}));
  ASSERT_EQ(opened.outcome.outcomeCase, Outcome::Case::imported);
  EXPECT_EQ(opened.outcome.report->importedItemCount, 600);
  EXPECT_EQ(opened.index->counts().knownItems, 600);
  EXPECT_FALSE(std::filesystem::exists(folder.building()));
}

// A batch size below one is treated as one. The tree has 4 + 1 = 5 items, hence five checkpoints
// in each run.
TEST(LegacySnapshotImporter, BatchSizesAtAndBelowOneWriteEveryItemAlone) {
  for (const std::int64_t batchSize : {1, 0, -5}) {
    LegacyFolder folder;
    folder.write(legacySnapshot(flatTree(4)));
    Importer::Options options(std::nullopt);
    options.batchSize = batchSize;
    int checkpoints = 0;
    options.checkpoint = [&] { ++checkpoints; };
    const auto opened = folder.open(options);
    EXPECT_EQ(checkpoints, 5) << batchSize;
    EXPECT_EQ(opened.index->counts().knownItems, 5) << batchSize;
  }
}

// Of the four items the deleted one is skipped and three are imported. With top at depth 0, docs
// is at 1 and local at 2, so the depth limit is 2 and both folders, lying above it, count as
// complete.
TEST(LegacySnapshotImporter, ItemsKeepTheirFieldsAndTheStoreKeepsTheSnapshotsSyncAnchor) {
  auto top = legacyItem("top", std::nullopt, ItemKind::folder);
  auto docs = legacyItem("docs", "top", ItemKind::folder);
  auto local = legacyItem("local", "docs");
  local.contentHash = "abc123";
  local.cachedContentPath = "contents/local.bin";
  local.syncState = SyncState::localOnly;
  local.generation = SyncGeneration(9);
  auto gone = legacyItem("gone", "docs");
  gone.deletedAt = dates::fromWholeSeconds(1'700'000'100);
  const auto snapshot = legacySnapshot({top, docs, local, gone}, dates::fromWholeSeconds(1'712'345'678));
  LegacyFolder folder;
  folder.write(snapshot);

  const auto opened = folder.open();
  Importer::Report expected;
  expected.importedItemCount = 3;
  expected.skippedDeletedCount = 1;
  expected.completeFolderCount = 2;
  expected.depthLimit = 2;
  EXPECT_EQ(opened.outcome, Outcome::imported(expected));

  const auto stored = opened.index->item(ItemID("local"));
  ASSERT_TRUE(stored);
  // A localOnly sync state also sets the localOnly flag. The cached path is carried over, yet the
  // item does not count as materialized, and its seq is -1.
  const ProviderLocalItem expectedItem{
      .record = V3ItemRecord{.itemID = ItemID("local"),
                             .parentID = ItemID("docs"),
                             .rootID = RootID("root-1"),
                             .name = "local.txt",
                             .kind = V3ItemKind::file,
                             .size = 5,
                             .modifiedAt = 1'700'000'000,
                             .contentHash = "abc123",
                             .generation = 9,
                             .seq = -1},
      .syncState = SyncState::localOnly,
      .cachedContentPath = "contents/local.bin",
      .localOnly = true,
      .materialized = false,
  };
  EXPECT_EQ(*stored, expectedItem);
  EXPECT_EQ(opened.index->item(ItemID("gone")), std::nullopt);
  EXPECT_EQ(opened.index->item(ItemID("docs"))->record.kind, V3ItemKind::folder);

  // The deleted item counts in the anchor as it does in the snapshot's own.
  EXPECT_EQ(opened.index->legacySnapshotSyncAnchor(), snapshot.syncAnchor());
  EXPECT_EQ(opened.index->legacySnapshotAnchor(),
            (ProviderLegacySnapshotAnchor{.data = snapshot.syncAnchor(), .fpSequence = 0}));
  EXPECT_EQ(RawStore(folder.store).value("SELECT value FROM meta WHERE key = 'legacy_depth_limit'"), "2");
}

TEST(LegacySnapshotImporter, TheSyncAnchorSpellsTheGenerationTimeAsTheSnapshotDoes) {
  // A schema version and a generation time the snapshot's writer would not produce, to show that
  // both come from the document: "+7" reads as 7, and the date's seconds keep their ".0".
  LegacyFolder folder;
  // The anchor takes 7 from the schema version and 0.0 from the epoch date, and ends in 0 for an
  // empty item list. The member "roots" is not known to the importer and is skipped whatever it
  // contains.
  folder.write(kSnapshot, R"({"items":[],"schemaVersion":+7,"generatedAt":"1970-01-01T00:00:00Z","roots":[1,{}]})");
  const auto opened = folder.open();
  ASSERT_EQ(opened.outcome.outcomeCase, Outcome::Case::imported);
  EXPECT_EQ(opened.index->legacySnapshotSyncAnchor(), bytesOf("snapshot-7-0.0-0"));
  EXPECT_EQ(opened.outcome.report->depthLimit, 0);
}

// The walk starts at items without a parent, so it finds top, file and pkg. It does not reach
// lost, whose parent is absent, nor c1 and c2, which point at each other, and these make the 3
// unreachable items. All six are still imported. Four containers count as unknown: pkg, lost, c1
// and c2.
TEST(LegacySnapshotImporter, ItemsNoParentChainReachesAreImportedWithoutFolderRows) {
  LegacyFolder folder;
  folder.write(legacySnapshot({
      legacyItem("top", std::nullopt, ItemKind::folder),
      legacyItem("file", "top"),
      legacyItem("pkg", "top", ItemKind::package),
      legacyItem("lost", "missing", ItemKind::folder),
      legacyItem("c1", "c2", ItemKind::folder),  // a cycle of parent links
      legacyItem("c2", "c1", ItemKind::folder),
  }));
  const auto opened = folder.open();
  Importer::Report expected;
  expected.importedItemCount = 6;
  expected.unreachableItemCount = 3;
  expected.completeFolderCount = 1;
  expected.unknownFolderCount = 4;
  expected.depthLimit = 1;
  EXPECT_EQ(opened.outcome, Outcome::imported(expected));
  // The one row is for top. It is complete by depth but marked for revalidation, and its version
  // is the placeholder used when there is no server anchor.
  EXPECT_EQ(folderRows(folder.store), (std::vector<std::string>{"top legacy-import.0 3 0 1 0 1"}));
  EXPECT_EQ(opened.index->counts().knownItems, 6);
}

// A folder is complete when its depth is below the limit, because a folder at the limit may have
// children the snapshot left out. Without a given limit the deepest item sets it: d2 and p2 at
// depth 2 make d0 and d1 complete, and a file at depth 3 adds d2. A limit of 0 leaves none
// complete. The server anchor changes the version text and nothing else here.
TEST(LegacySnapshotImporter, TheDepthLimitDecidesWhichFoldersAreCompleteAndPackagesNeverAre) {
  struct Case {
    std::optional<std::int64_t> limit;
    bool fileAtDepthThree;
    bool anchored;
    std::int64_t depthLimit;
    std::vector<std::string> complete;
  };
  const Case cases[] = {
      {std::nullopt, false, false, 2, {"d0 legacy-import.0", "d1 legacy-import.0"}},
      {std::nullopt, false, true, 2, {"d0 ep-1.42", "d1 ep-1.42"}},
      {3, false, false, 3, {"d0 legacy-import.0", "d1 legacy-import.0", "d2 legacy-import.0"}},
      {std::nullopt, true, false, 3, {"d0 legacy-import.0", "d1 legacy-import.0", "d2 legacy-import.0"}},
      {0, false, false, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<ProviderItemSnapshot> items = {
        legacyItem("d0", std::nullopt, ItemKind::folder), legacyItem("d1", "d0", ItemKind::folder),
        legacyItem("d2", "d1", ItemKind::folder),         legacyItem("p1", "d0", ItemKind::package),
        legacyItem("p2", "d1", ItemKind::package),
    };
    if (c.fileAtDepthThree) items.push_back(legacyItem("deep", "d2"));
    LegacyFolder folder;
    folder.write(legacySnapshot(items));
    if (c.anchored) folder.write(kAnchor, R"({"anchor":"ep-1:42"})");
    const auto opened = folder.open(Importer::Options(c.limit));
    ASSERT_EQ(opened.outcome.outcomeCase, Outcome::Case::imported);
    const auto& report = *opened.outcome.report;
    EXPECT_EQ(report.depthLimit, c.depthLimit);
    EXPECT_EQ(report.completeFolderCount, static_cast<std::int64_t>(c.complete.size()));
    // There are five containers, three folders and two packages, and those not complete must be
    // counted as unknown.
    EXPECT_EQ(report.unknownFolderCount, 5 - static_cast<std::int64_t>(c.complete.size()));
    EXPECT_EQ(RawStore(folder.store).column("SELECT item_id || ' ' || server_version FROM folders ORDER BY item_id"),
              c.complete);
    for (const auto& row : c.complete) {
      // The ids in this test are two characters long, so the first two characters of a row are the
      // id.
      EXPECT_EQ(opened.index->listingState(ItemID(row.substr(0, 2))).state, ProviderListingState::complete) << row;
    }
  }
}

// The finished file is moved to the store path as a single file, so it may not depend on a
// write-ahead log beside it. It stays in rollback mode until SQLiteProviderLocalIndex opens it and
// switches it to WAL.
TEST(LegacySnapshotImporter, AnImportedStoreIsOneFileInRollbackModeUntilItIsOpenedForUse) {
  LegacyFolder folder;
  folder.write(legacySnapshot(flatTree(3)));
  folder.write(kChangeLog, R"({"currentSequence":4,"changes":[{"sequence":4,"kind":"updated","itemID":"f1"}]})");
  Importer::importLegacy(folder.legacy, folder.store, Importer::Options(std::nullopt));

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder.store.parent_path())) {
    files.push_back(entry.path().filename().string());
  }
  // A -wal, -shm or -journal file, or a build file left behind, would show up as a second entry.
  EXPECT_EQ(files, (std::vector<std::string>{"provider-index.sqlite"}));

  const auto lines =
      testing::shell(folder.store,
                     {"PRAGMA journal_mode;", "PRAGMA integrity_check;",
                      "SELECT value FROM meta WHERE key = 'import_state';", "SELECT COUNT(*) FROM items;"},
                     folder.folder / "shell.txt");
  // The checks above need no shell and have already run, so a machine without one loses just the
  // rest of this test.
  if (!lines) GTEST_SKIP() << "the sqlite3 shell is not installed";
  EXPECT_EQ(*lines, (std::vector<std::string>{"delete", "ok", "imported", "4"}));

  SQLiteProviderLocalIndex index(folder.store, 0);
  EXPECT_EQ(index.fpSequence(), 8);  // the log's 4, then the four items reconciled: the log names no snapshot
  // Asked while the index is still open. SQLite records WAL mode in the database file, so a second
  // connection reports it as well.
  EXPECT_EQ(testing::shell(folder.store, {"PRAGMA journal_mode;"}, folder.folder / "shell.txt"),
            (std::vector<std::string>{"wal"}));
}

// A read failure is not the same as bad content. It leaves open() as a system error and no store
// is created, so the next opening can try the import again. An empty store marked unreadable would
// have settled the matter for good.
TEST(LegacySnapshotImporter, ALegacyFileThatCannotBeReadFailsTheOpeningAndLeavesNoStore) {
  LegacyFolder folder;
  std::filesystem::create_directories(folder.legacy / kSnapshot);  // present, but reading it fails
  try {
    folder.open();
    ADD_FAILURE() << "a folder was read as a snapshot";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::is_a_directory);
  }
  EXPECT_FALSE(std::filesystem::exists(folder.store));
  EXPECT_FALSE(std::filesystem::exists(folder.building()));
}

// Another store turns up while the import is running, after the importer has found none. The last
// step must refuse an existing target with file_exists, remove its own build file and leave the
// other store's content alone; a plain rename would replace it on POSIX systems.
TEST(LegacySnapshotImporter, TheFinishedStoreNeverReplacesOneThatAppearedMeanwhile) {
  LegacyFolder folder;
  folder.write(legacySnapshot(flatTree(2)));
  Importer::Options options(std::nullopt);
  // Runs before a batch is written, when the importer is already past its start but has not yet
  // put the store in place.
  options.checkpoint = [&] { std::ofstream(folder.store) << "another store"; };
  try {
    Importer::importLegacy(folder.legacy, folder.store, options);
    ADD_FAILURE() << "the import replaced the store";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  std::ifstream in(folder.store);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "another store");
  EXPECT_FALSE(std::filesystem::exists(folder.building()));
}

}  // namespace legacy_snapshot_importer_test
}  // namespace kestrova
