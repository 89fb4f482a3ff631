/*
 * Checks how a provider change log becomes the store's journal, the fp_changes table, together
 * with the floor and the position that bound it. importLog writes the log, normally beside a
 * three-item snapshot, into a new folder, opens the store through the importer and returns the
 * report, the open index and the raw rows. The tests compare those rows with text from
 * journalRows, so that helper and loggedChanges must name items in the same way. A log that
 * carries the anchor of the imported snapshot is taken as it stands, while one without a matching
 * anchor gets reconciled changes appended after its last sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/store/LegacyImportTestSupport.h"
#include "phone/store/ProviderStoreTestSupport.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace legacy_change_log_import_test {

using testing::LegacyFolder;
using testing::legacyItem;
using testing::legacySnapshot;
using testing::RawStore;
using Importer = LegacySnapshotImporter;
using Outcome = LegacySnapshotImporter::Outcome;

constexpr const char* kChangeLog = "provider-changes.json";

// Items a (a folder at the top), b and c under it.
ProviderSnapshot threeItems() {
  return legacySnapshot({legacyItem("a", std::nullopt, ItemKind::folder), legacyItem("b", "a"), legacyItem("c", "a")});
}

// Both ends are included and the item is named after its sequence: loggedChanges(2, 3) gives
// updates of i2 and i3. The separator holds a newline and spaces, so the importer also has to
// accept whitespace between elements.
std::string loggedChanges(std::int64_t first, std::int64_t last) {
  std::string text = "[";
  for (std::int64_t seq = first; seq <= last; ++seq) {
    if (seq > first) text += ",\n  ";
    text += R"({"itemID":"i)" + std::to_string(seq) + R"(","kind":"updated","sequence":)" + std::to_string(seq) + "}";
  }
  return text + "]";
}

// Gives rows in the form journal() selects them. In these rows kind 0 is an update and 1 a
// deletion, so journalRows(51, 100) is fifty updates from "51 i51 0" to "100 i100 0".
std::vector<std::string> journalRows(std::int64_t first, std::int64_t last, const std::string& kind = "0") {
  std::vector<std::string> rows;
  for (std::int64_t seq = first; seq <= last; ++seq)
    rows.push_back(std::to_string(seq) + " i" + std::to_string(seq) + " " + kind);
  return rows;
}

std::vector<std::string> journal(const std::filesystem::path& store) {
  return RawStore(store).column("SELECT seq || ' ' || item_id || ' ' || kind FROM fp_changes ORDER BY seq");
}

// The rows are read out as text because the folder is local to importLog, and its paths are out of
// a test's reach after the return.
struct Imported {
  Importer::OpenedStore opened;
  Importer::Report report;
  std::vector<std::string> rows;
};

// Imports the three-item snapshot (when `withSnapshot`) and a change log of `members`, in which
// "$ANCHOR" stands for the base64 sync anchor of that snapshot.
Imported importLog(std::string members, bool withSnapshot = true, std::int64_t retention = 20000) {
  LegacyFolder folder;
  const auto snapshot = threeItems();
  if (withSnapshot) folder.write(snapshot);
  const std::string placeholder = "$ANCHOR";
  // Replaces the first placeholder and leaves members without one alone. That is how a test passes
  // a log with a foreign anchor or with none.
  if (const auto at = members.find(placeholder); at != std::string::npos) {
    members.replace(at, placeholder.size(), Base64::encode(snapshot.syncAnchor()));
  }
  folder.write(kChangeLog, "{" + members + "}\n");
  Importer::Options options(std::nullopt);
  options.fpRetention = retention;
  auto opened = folder.open(options);
  EXPECT_EQ(opened.outcome.outcomeCase, Outcome::Case::imported) << members;
  // A failed EXPECT does not stop the function, so a missing report becomes a default one here
  // instead of an access to an empty optional.
  const auto report = opened.outcome.report.value_or(Importer::Report{});
  // The open index has to give the same position and floor as the report, so tests that look at
  // the report alone still cover what the store holds.
  EXPECT_EQ(opened.index->fpSequence(), report.fpSequence) << members;
  EXPECT_EQ(opened.index->fpFloor(), report.fpFloor) << members;
  auto rows = journal(folder.store);
  return Imported{std::move(opened), report, std::move(rows)};
}

// The floor is exclusive: with 50 the first row kept is 51. It comes from the expired-before
// sequence, held down to the current sequence (7 against 5 gives 5), or else lies one below the
// oldest usable change (40 gives 39). With neither it is 0.
TEST(LegacyChangeLogImport, TheJournalKeepsTheWindowTheLogVouchesFor) {
  struct Case {
    std::string members;
    std::int64_t floor;
    std::int64_t position;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {R"("currentSequence":100,"expiredBeforeSequence":50,"snapshotSyncAnchor":"$ANCHOR","changes":)" +
           loggedChanges(40, 100),
       50, 100, journalRows(51, 100)},
      // Without an expired-before sequence the oldest logged change sets the floor; changes after
      // the current sequence are dropped.
      {R"("changes":)" + loggedChanges(40, 105) + R"(,"currentSequence":100,"snapshotSyncAnchor":"$ANCHOR")", 39, 100,
       journalRows(40, 100)},
      {R"("currentSequence":9,"expiredBeforeSequence":null,"snapshotSyncAnchor":"$ANCHOR","changes":[ ])", 0, 9, {}},
      {R"("currentSequence":5,"expiredBeforeSequence":7,"snapshotSyncAnchor":"$ANCHOR")", 5, 5, {}},
      // An empty item identifier is ignored and does not lower the floor.
      {R"("currentSequence":30,"snapshotSyncAnchor":"$ANCHOR","changes":[)"
       R"({"sequence":10,"kind":"deleted","itemID":""},{"sequence":20,"kind":"deleted","itemID":"x"}])",
       19,
       30,
       {"20 x 1"}},
      // A later change with the same sequence replaces the earlier; unknown kinds are updates.
      {R"("currentSequence":6,"snapshotSyncAnchor":"$ANCHOR","version":2,"knownItemIDs":[],"changes":[)"
       R"({"sequence":5,"kind":"updated","itemID":"a"},{"sequence":5,"kind":"deleted","itemID":"b","extra":[1]},)"
       R"({"sequence":6,"kind":"moved","itemID":"c"}])",
       4,
       6,
       {"5 b 1", "6 c 0"}},
  };
  for (const auto& c : cases) {
    const auto imported = importLog(c.members);
    EXPECT_EQ(imported.report.fpFloor, c.floor) << c.members.substr(0, 120);
    EXPECT_EQ(imported.report.fpSequence, c.position) << c.members.substr(0, 120);
    // The cases all carry the snapshot's own anchor, so no reconciled change may be added to the
    // log's rows.
    EXPECT_EQ(imported.report.reconciledChangeCount, 0) << c.members.substr(0, 120);
    EXPECT_EQ(imported.rows, c.rows) << c.members.substr(0, 120);
  }
}

// Known items missing from the snapshot become deletions first, with the repeated "gone" counted
// once, and then the snapshot's items follow as updates. That makes 2 + 3 = 5 changes after
// sequence 100, numbered 101 to 105.
TEST(LegacyChangeLogImport, ALogOfAnotherSnapshotIsReconciledAfterItsLastSequence) {
  const std::string logged = R"("currentSequence":100,"expiredBeforeSequence":50,"changes":)" + loggedChanges(40, 100) +
                             R"(,"knownItemIDs":["gone","a","b","gone","g\u00f6ne"])";
  const std::vector<std::string> reconciled = {"101 gone 1", "102 göne 1", "103 a 0", "104 b 0", "105 c 0"};
  // The anchor fails to match in three ways: valid base64 of another anchor, no member at all, and
  // text that is not base64. The last counts as a mismatch and does not make the log unreadable.
  for (const std::string& anchor : {R"(,"snapshotSyncAnchor":")" + Base64::encode(bytesOf("snapshot-1-5.0-3")) + "\"",
                                    std::string(), std::string(R"(,"snapshotSyncAnchor":"not base64!")")}) {
    const auto imported = importLog(logged + anchor);
    EXPECT_EQ(imported.report.reconciledChangeCount, 5) << anchor;
    EXPECT_EQ(imported.report.fpSequence, 105) << anchor;
    EXPECT_EQ(imported.report.fpFloor, 50) << anchor;
    // Fifty logged rows, 51 to 100, and five reconciled ones. This must be an ASSERT, because
    // end() - 5 below would step before the start of a shorter vector.
    ASSERT_EQ(imported.rows.size(), 55u) << anchor;
    EXPECT_EQ(std::vector<std::string>(imported.rows.end() - 5, imported.rows.end()), reconciled) << anchor;
    EXPECT_EQ(imported.opened.index->legacySnapshotAnchor(),
              (ProviderLegacySnapshotAnchor{.data = threeItems().syncAnchor(), .fpSequence = 105}));
  }

  // Without an imported snapshot there is nothing to reconcile against.
  const auto logOnly = importLog(logged, false);
  EXPECT_EQ(logOnly.report.reconciledChangeCount, 0);
  EXPECT_EQ(logOnly.report.fpSequence, 100);
  EXPECT_EQ(logOnly.rows, journalRows(51, 100));
  EXPECT_EQ(logOnly.opened.index->legacySnapshotAnchor(), std::nullopt);
}

// The counts lie around multiples of 512, and 1300 leaves 276 over after two of them, so a last,
// partly filled batch has to be written too. The oldest change is 1, which puts the floor at 0.
TEST(LegacyChangeLogImport, EveryLoggedChangeArrivesWhateverTheBatchBoundaries) {
  for (const std::int64_t count : {1, 511, 512, 1024, 1300}) {
    const auto imported =
        importLog(R"("currentSequence":)" + std::to_string(count) + R"(,"changes":)" + loggedChanges(1, count), false);
    EXPECT_EQ(imported.rows, journalRows(1, count)) << count;
    EXPECT_EQ(imported.report.fpFloor, 0) << count;
  }
}

// The position stays 6 whatever is kept, and the floor is the position less the rows kept: 6 - 2 =
// 4. A retention of 0 or below acts as 1, so the newest row survives and the floor is 5.
TEST(LegacyChangeLogImport, RetentionKeepsTheNewestRowsAndRaisesTheFloor) {
  struct Case {
    std::int64_t retention;
    std::int64_t floor;
    std::vector<std::string> rows;
  };
  // Two logged changes (2 and 3) and three reconciled items (4 to 6): five rows.
  const Case cases[] = {
      {2, 4, {"5 b 0", "6 c 0"}},
      {0, 5, {"6 c 0"}},
      {-3, 5, {"6 c 0"}},
      {5, 1, {"2 i2 0", "3 i3 0", "4 a 0", "5 b 0", "6 c 0"}},
  };
  for (const auto& c : cases) {
    // This log has no anchor, so a, b and c are reconciled as 4, 5 and 6 after the logged 2 and 3.
    const auto imported = importLog(R"("currentSequence":3,"changes":)" + loggedChanges(2, 3), true, c.retention);
    EXPECT_EQ(imported.report.fpSequence, 6) << c.retention;
    EXPECT_EQ(imported.report.fpFloor, c.floor) << c.retention;
    EXPECT_EQ(imported.rows, c.rows) << c.retention;
  }
}

// The sequence is the largest 64-bit signed value. The log names no snapshot, so the three items
// would need sequences after it, and there are none left.
TEST(LegacyChangeLogImport, ALogWithNoRoomAfterItsSequenceIsUnreadable) {
  LegacyFolder folder;
  folder.write(threeItems());
  folder.write(kChangeLog, R"({"currentSequence":9223372036854775807})");
  EXPECT_EQ(folder.open().outcome, Outcome::legacyUnreadable());
}

}  // namespace legacy_change_log_import_test
}  // namespace kestrova
