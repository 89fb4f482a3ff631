#include <gtest/gtest.h>

#include "IndexMutationTestSupport.h"
#include "IndexTestSupport.h"

namespace kestrova {
namespace index_retention_test {

using indextest::configurationFor;
using indextest::journalCount;
using indextest::scalar;
using indextest::ScratchFolder;

constexpr std::int64_t now = 1'750'000'000;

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

}  // namespace index_retention_test
}  // namespace kestrova
