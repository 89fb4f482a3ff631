#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "IndexMutationTestSupport.h"
#include "IndexTestSupport.h"
#include "agent/index/SQLiteItemIndexJournalTotals.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "support/ChildWritingAtMost.h"

namespace kestrova {
namespace index_retention_test {

using indextest::configurationFor;
using indextest::journalCount;
using indextest::scalar;
using indextest::ScratchFolder;

constexpr std::int64_t now = 1'750'000'000;

// The journal's stored totals beside the same figures counted afresh from its rows.
void expectTotalsMatchRows(SQLiteItemIndex& index) {
  std::lock_guard guard(index.lock());
  IndexDatabase& db = index.writer();
  const auto counted =
      db.first("SELECT COUNT(*), COALESCE(SUM(length(record) + length(item_id) + 64), 0) FROM journal", {},
               [](const IndexRow& row) {
                 return SQLiteItemIndexJournalTotals::Totals{row.integer(0), row.integer(1)};
               });
  ASSERT_TRUE(counted.has_value());
  const auto stored = SQLiteItemIndexJournalTotals::read(db);
  EXPECT_EQ(stored.records, counted->records);
  EXPECT_EQ(stored.bytes, counted->bytes);
}

class IndexRetentionTest : public ::testing::Test {
 protected:
  IndexRetentionTest() : index_(configurationFor(folder_ / "index.sqlite", {folder_.folder("Root")})) {}

  // Appends `count` journal rows after the high water, all written at `createdAt`, each with a
  // record of `recordBytes` bytes (none when 0, as for deletions).
  void append(std::int64_t count, std::int64_t createdAt, std::int64_t recordBytes = 0) {
    const std::int64_t first = index_.highWater() + 1;
    index_.write([&] {
      index_.writer().run(
          "WITH RECURSIVE n(x) AS (SELECT ? UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
          "INSERT INTO journal(seq, op, item_id, parent_id, previous_parent_id, record, created_at) "
          "SELECT x, 3, 'item-' || x, NULL, NULL, CASE WHEN ? > 0 THEN zeroblob(?) END, ? FROM n",
          {first, first + count - 1, recordBytes, recordBytes, createdAt});
      index_.writer().setMeta("high_water_seq", std::to_string(first + count - 1));
    });
    index_.loadState();
  }

  std::int64_t oldestSeq() { return scalar(index_, "SELECT COALESCE(MIN(seq), 0) FROM journal"); }
  std::string floorMeta() {
    std::lock_guard guard(index_.lock());
    return index_.writer().meta("floor_seq").value_or("");
  }

  static SQLiteItemIndex::RetentionPolicy policy(std::int64_t records, std::int64_t bytes, double age) {
    return SQLiteItemIndex::RetentionPolicy{records, bytes, age};
  }

  ScratchFolder folder_;
  SQLiteItemIndex index_;
};

TEST_F(IndexRetentionTest, KeepsTheStandardRowCountExactly) {
  const auto standard = SQLiteItemIndex::RetentionPolicy::standard();
  append(200'000, now);
  EXPECT_EQ(index_.applyRetention(standard, dates::fromWholeSeconds(now)), 0);
  EXPECT_EQ(journalCount(index_), 200'000);
  EXPECT_EQ(index_.floorSeq(), 0);

  append(1, now);
  EXPECT_EQ(index_.applyRetention(standard, dates::fromWholeSeconds(now)), 1);
  EXPECT_EQ(journalCount(index_), 200'000);
  EXPECT_EQ(index_.floorSeq(), 1);
  EXPECT_EQ(oldestSeq(), 2);
  EXPECT_EQ(floorMeta(), "1");
}

TEST_F(IndexRetentionTest, RemovesRowsWrittenBeforeTheAgeCutoffButNotAtIt) {
  const double fourteenDays = 1'209'600;
  const std::int64_t cutoff = now - 1'209'600;
  append(2, cutoff - 1);
  append(1, cutoff);
  append(1, now);
  // Half a second past `now` truncates to the same cutoff.
  const Date later = dates::fromWholeSeconds(now) + std::chrono::milliseconds(500);
  EXPECT_EQ(index_.applyRetention(policy(1000, 1 << 30, fourteenDays), later), 2);
  EXPECT_EQ(index_.floorSeq(), 2);
  EXPECT_EQ(oldestSeq(), 3);
  // Nothing more to remove: 0, though the floor was raised before.
  EXPECT_EQ(index_.applyRetention(policy(1000, 1 << 30, fourteenDays), later), 0);
}

TEST_F(IndexRetentionTest, CutsByEstimatedBytesFromTheNewestRowBack) {
  // Estimates: record + length("item-N") + 64; the rows without record count nothing.
  append(5, now);          // seq 1-5: deletions, 0 bytes each
  append(3, now, 100);     // seq 6-8: 100 + 6 + 64 = 170 bytes each
  append(20, now);         // seq 9-28: deletions again
  EXPECT_EQ(index_.applyRetention(policy(1000, 341, 1e9), dates::fromWholeSeconds(now)), 6);
  EXPECT_EQ(index_.floorSeq(), 6);  // the row that tipped the sum over 341 went too

  // Only rows with a record count: a limit of 0 takes seq 7 and 8, and the deletions left after them
  // never reach it.
  EXPECT_EQ(index_.applyRetention(policy(1000, 0, 1e9), dates::fromWholeSeconds(now)), 2);
  EXPECT_EQ(index_.floorSeq(), 8);
  EXPECT_EQ(index_.applyRetention(policy(1000, 0, 1e9), dates::fromWholeSeconds(now)), 0);
  EXPECT_EQ(journalCount(index_), 20);

  // The newest row alone above the limit takes the whole journal with it.
  append(1, now, 500);
  EXPECT_EQ(index_.applyRetention(policy(1000, 100, 1e9), dates::fromWholeSeconds(now)), 21);
  EXPECT_EQ(journalCount(index_), 0);
  EXPECT_EQ(index_.floorSeq(), index_.highWater());
}

TEST_F(IndexRetentionTest, CompactionNeverPassesTheHighWaterNorMovesTheFloorDown) {
  append(10, now);
  EXPECT_EQ(index_.compact(3), 3);
  EXPECT_EQ(index_.compact(2), 0);
  EXPECT_EQ(index_.compact(3), 0);
  EXPECT_EQ(index_.floorSeq(), 3);
  EXPECT_EQ(index_.compact(1000), 7);
  EXPECT_EQ(index_.floorSeq(), 10);
  EXPECT_EQ(floorMeta(), "10");
  EXPECT_EQ(index_.highWater(), 10);

  // Anchors below the floor are answered with a reset; the floor itself is still served.
  append(2, now);
  const std::string epoch = index_.epoch();
  EXPECT_TRUE(index_.changes({V3Anchor(epoch, 9), 100}, 1 << 20).reset);
  const auto fromFloor = index_.changes({V3Anchor(epoch, 10), 100}, 1 << 20);
  EXPECT_FALSE(fromFloor.reset);
  EXPECT_EQ(fromFloor.changes.size(), 2u);
}

TEST_F(IndexRetentionTest, AFailedRemovalLeavesJournalAndFloorAsTheyWere) {
  append(5, now);
  index_.write([&] {
    index_.writer().execute("CREATE TRIGGER refuse BEFORE DELETE ON journal BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  EXPECT_THROW(index_.applyRetention(policy(2, 1 << 30, 1e9), dates::fromWholeSeconds(now)), IndexDatabaseError);
  EXPECT_EQ(index_.floorSeq(), 0);
  EXPECT_EQ(floorMeta(), "0");
  EXPECT_EQ(journalCount(index_), 5);
}

// What a run of retention reads depends on the rows it removes, not on the rows it keeps: the
// same run, step for step, over a journal of 1 000 rows and one of 40 000.
TEST(IndexRetentionWork, ARunReadsAsMuchAtFortyThousandRowsAsAtAThousand) {
  constexpr std::int64_t estimate = 40 + 11 + 64;  // record, "item-NNNNNN" at most, fixed part
  struct Case {
    const char* name;
    // The policy for a journal of `rows` rows written at `now` after one written long before.
    SQLiteItemIndex::RetentionPolicy (*policyFor)(std::int64_t rows);
  };
  // Each case removes one row, then a second run finds nothing past any limit.
  const std::vector<Case> cases = {
      {"one row past the age",
       [](std::int64_t) { return SQLiteItemIndex::RetentionPolicy::standard(); }},
      {"one row past the count",
       [](std::int64_t rows) { return SQLiteItemIndex::RetentionPolicy{rows, 1 << 30, 1e12}; }},
      {"one row past the bytes",
       [](std::int64_t rows) { return SQLiteItemIndex::RetentionPolicy{1 << 30, rows * estimate, 1e12}; }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::vector<std::int64_t> steps;
    for (const std::int64_t rows : {std::int64_t{1'000}, std::int64_t{40'000}}) {
      ScratchFolder folder;
      SQLiteItemIndex index(configurationFor(folder / "index.sqlite", {folder.folder("Root")}));
      // Rows of "item-NNNNNN" ids so that every estimate is alike.
      index.write([&] {
        index.writer().run(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
            "INSERT INTO journal(seq, op, item_id, parent_id, previous_parent_id, record, created_at) "
            "SELECT x, 3, printf('item-%06d', x), NULL, NULL, zeroblob(40), CASE WHEN x = 1 THEN 0 ELSE ? END FROM n",
            {rows + 1, now});
        index.writer().setMeta("high_water_seq", std::to_string(rows + 1));
      });
      index.loadState();
      // The steps of one run, which must remove `expected` rows.
      const auto stepsOfARun = [&](std::int64_t expected) {
        std::lock_guard guard(index.lock());
        IndexDatabase::StepCounter counter(index.writer());
        EXPECT_EQ(index.applyRetention(each.policyFor(rows), dates::fromWholeSeconds(now)), expected);
        return counter.steps();
      };
      steps.push_back(stepsOfARun(1));
      steps.push_back(stepsOfARun(0));  // a second run finds nothing more to remove
    }
    EXPECT_EQ(steps[2], steps[0]) << "a run that removes one row";
    EXPECT_EQ(steps[3], steps[1]) << "a run that removes nothing";
  }
}

// The stored totals equal the journal counted afresh after rows come and go by every road: a
// journal write, retention by each limit, compaction.
TEST_F(IndexRetentionTest, TotalsFollowEveryWriteAndRemoval) {
  expectTotalsMatchRows(index_);
  append(30, now - 2'000'000, 50);
  append(20, now);
  append(50, now, 7);
  expectTotalsMatchRows(index_);
  EXPECT_EQ(index_.applyRetention(policy(1000, 1 << 30, 1'209'600), dates::fromWholeSeconds(now)), 30);
  expectTotalsMatchRows(index_);
  EXPECT_EQ(index_.applyRetention(policy(60, 1 << 30, 1e12), dates::fromWholeSeconds(now)), 10);
  expectTotalsMatchRows(index_);
  EXPECT_EQ(index_.applyRetention(policy(1000, 10 * (7 + 8 + 64), 1e12), dates::fromWholeSeconds(now)), 50);
  expectTotalsMatchRows(index_);
  EXPECT_EQ(index_.compact(index_.highWater()), 10);
  expectTotalsMatchRows(index_);
  // The index's own journal writes: one with a record, one without.
  const std::int64_t root = index_.roots()[0].rowID;
  const auto folder = indextest::insertFolder(index_, root, "written", 1);
  const auto file = indextest::insertFile(index_, folder, "a.txt");
  const ItemID fileID = indextest::rowOf(index_, file).itemID;
  const ItemID folderID = indextest::rowOf(index_, folder).itemID;
  index_.write([&] {
    index_.writeRecord(V3ChangeOp::created, fileID, file, folder, std::nullopt);
    index_.writeRecord(V3ChangeOp::deleted, folderID, folder, root, std::nullopt);
  });
  EXPECT_EQ(journalCount(index_), 2);
  expectTotalsMatchRows(index_);
}

// A file made before the totals (table, triggers and age index removed, rows written after that)
// gets them counted when the writer opens it, and they follow removals from then on: the row
// written at second 5 is past the age limit, the one written at `now` is not.
TEST(IndexRetentionTotals, AFileWithoutTotalsIsCountedOnceWhenOpened) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto root = folder.folder("Root");
  { SQLiteItemIndex index(configurationFor(database, {root})); }
  {
    SQLiteConnection older(database.string(), SQLiteConnection::readWrite);
    older.execute(
        "DROP TRIGGER journal_totals_added; DROP TRIGGER journal_totals_removed; DROP TRIGGER journal_totals_changed;"
        "DROP TABLE journal_totals; DROP INDEX journal_age;"
        "INSERT INTO journal(seq, op, item_id, record, created_at) VALUES(1, 3, 'one', zeroblob(10), 5), "
        "(2, 3, 'two', NULL, 1750000000);"
        "UPDATE meta SET value = '2' WHERE key = 'high_water_seq';");
  }
  SQLiteItemIndex index(configurationFor(database, {root}));
  {
    std::lock_guard guard(index.lock());
    EXPECT_EQ(SQLiteItemIndexJournalTotals::read(index.writer()),
              (SQLiteItemIndexJournalTotals::Totals{2, 10 + 3 + 64}));
  }
  EXPECT_EQ(index.applyRetention(SQLiteItemIndex::RetentionPolicy{1000, 1 << 30, 1e9}, dates::fromWholeSeconds(now)),
            1);
  expectTotalsMatchRows(index);
}

// A writer killed wherever its writes stop (the log filling mid-transaction, or its pages being
// copied into the file) leaves totals that equal the journal the next open finds.
TEST(IndexRetentionTotals, AWriterKilledMidWriteLeavesTotalsEqualToTheJournal) {
  ScratchFolder folder;
  const auto root = folder.folder("Root");
  int killed = 0;
  int withCommittedRows = 0;
  for (const rlim_t limit : {rlim_t{96} << 10, rlim_t{512} << 10, rlim_t{2} << 20}) {
    SCOPED_TRACE("writes stop at " + std::to_string(limit) + " bytes");
    const auto database = folder / ("index-" + std::to_string(limit) + ".sqlite");
    { SQLiteItemIndex made(configurationFor(database, {root})); }
    const int status = testing::waitStatusOfChildWritingAtMost(limit, [&] {
      SQLiteItemIndex index(configurationFor(database, {root}));
      for (std::int64_t batch = 0; batch < 2000; ++batch) {
        index.write([&] {
          index.writer().run(
              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
              "INSERT INTO journal(seq, op, item_id, record, created_at) "
              "SELECT ? * 300 + x, 3, 'item-' || x, CASE WHEN x % 3 THEN randomblob(x % 50) END, ? FROM n",
              {batch, now - batch});
          index.writer().setMeta("high_water_seq", std::to_string(batch * 300 + 300));
        });
        index.loadState();
        index.applyRetention(SQLiteItemIndex::RetentionPolicy{500, 1 << 30, 1e12}, dates::fromWholeSeconds(now));
      }
      return 0;
    });
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      killed += 1;
    } else {
      ADD_FAILURE() << "the writer was not cut off: " << status;
    }
    SQLiteItemIndex index(configurationFor(database, {root}));
    if (journalCount(index) > 0) withCommittedRows += 1;
    expectTotalsMatchRows(index);
  }
  EXPECT_EQ(killed, 3);
  EXPECT_GE(withCommittedRows, 1) << "no writer was cut off after a commit";
}

}  // namespace index_retention_test
}  // namespace kestrova
