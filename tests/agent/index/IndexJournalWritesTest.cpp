/*
 * Checks what writeRecord leaves behind in the index: a numbered journal row, the same number on
 * the item and on the folders concerned, and the high_water_seq meta value. The fixture builds a
 * small tree and keeps its row ids; write() runs one record in a transaction of its own, and
 * journal() and highWaterMeta() then read the database directly under the index's lock. Inserting
 * the tree journals nothing, so numbering starts at 1 in a fresh fixture.
 */
#include <gtest/gtest.h>

#include "IndexTestSupport.h"
#include "agent/index/IndexChangeAccumulator.h"
#include "core/v3/V3Protocol.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace index_journal_writes_test {

using indextest::configurationFor;
using indextest::insertFile;
using indextest::insertFolder;
using indextest::rowOf;
using indextest::ScratchFolder;

// The fields stand in the column order of the SELECT in journal(), which fills them by position,
// so a field moved here must move there too. The optional ones are columns read as possibly NULL.
struct JournalRow {
  std::int64_t seq;
  std::int64_t op;
  std::string itemID;
  std::optional<std::string> parentID;
  std::optional<std::string> previousParentID;
  std::optional<Bytes> record;
  std::int64_t createdAt;
};

class IndexJournalWrites : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, and later ones build on earlier
  // ones: the index needs the folder and the clock, root_ needs the index, report_ needs docs_.
  // The clock starts 900 ms past a whole second so that the created_at check tells cutting off the
  // fraction from rounding: 1,750,000,000.9 must be stored as 1,750,000,000.
  IndexJournalWrites()
      : clock_(dates::fromWholeSeconds(1'750'000'000) + std::chrono::milliseconds(900)),
        index_(configurationFor(folder_ / "index.sqlite", {folder_.folder("Root")}), clock_),
        root_(index_.roots()[0].rowID),
        docs_(insertFolder(index_, root_, "Docs", 1)),
        archive_(insertFolder(index_, root_, "Archive")),
        report_(insertFile(index_, docs_, "report.pdf")) {}

  std::vector<JournalRow> journal() {
    std::vector<JournalRow> rows;
    std::lock_guard guard(index_.lock());
    index_.writer().query(
        "SELECT seq, op, item_id, parent_id, previous_parent_id, record, created_at FROM journal ORDER BY seq", {},
        [&](const IndexRow& row) {
          rows.push_back({row.integer(0), row.integer(1), row.text(2), row.optionalText(3), row.optionalText(4),
                          row.optionalBlob(5), row.integer(6)});
          return true;
        });
    return rows;
  }

  // A missing key reads as empty text, so a test expecting a number fails on a plain mismatch.
  std::string highWaterMeta() {
    std::lock_guard guard(index_.lock());
    return index_.writer().meta("high_water_seq").value_or("");
  }

  // Looks up the item's id from its row before the transaction starts, so the row must still
  // exist. The delete test therefore calls writeRecord directly, with the removal and its record
  // in one transaction.
  V3Change write(V3ChangeOp op, std::int64_t rowID, std::optional<std::int64_t> parent,
                 std::optional<std::int64_t> previousParent = std::nullopt) {
    const ItemID itemID = rowOf(index_, rowID).itemID;
    return index_.write([&] { return index_.writeRecord(op, itemID, rowID, parent, previousParent); });
  }

  ScratchFolder folder_;
  FakeClock clock_;
  SQLiteItemIndex index_;
  std::int64_t root_, docs_, archive_, report_;
};

TEST_F(IndexJournalWrites, ACreateStampsTheItemAndItsFolderAndStoresTheRecord) {
  const V3Change change = write(V3ChangeOp::created, report_, docs_);
  EXPECT_EQ(change.seq, 1);
  EXPECT_EQ(change.parentID, rowOf(index_, docs_).itemID);
  ASSERT_TRUE(change.item.has_value());
  EXPECT_EQ(change.item->seq, 1);  // the record already carries the new seq
  EXPECT_EQ(change.item->name, "report.pdf");
  EXPECT_EQ(rowOf(index_, report_).seq, 1);
  EXPECT_EQ(rowOf(index_, docs_).versionSeq, 1);
  EXPECT_EQ(rowOf(index_, archive_).versionSeq, 0);
  EXPECT_EQ(highWaterMeta(), "1");

  const auto rows = journal();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, 0);
  EXPECT_EQ(rows[0].itemID, change.itemID.rawValue());
  EXPECT_EQ(rows[0].parentID, change.parentID->rawValue());
  EXPECT_EQ(rows[0].previousParentID, std::nullopt);
  EXPECT_EQ(rows[0].createdAt, 1'750'000'000);
  ASSERT_TRUE(rows[0].record.has_value());
  // The stored blob must decode to the returned record and also equal a fresh encoding of it byte
  // for byte.
  EXPECT_EQ(V3Protocol::decode<V3ItemRecord>(*rows[0].record), *change.item);
  EXPECT_EQ(textOf(*rows[0].record), textOf(V3Protocol::encode(*change.item)));
}

TEST_F(IndexJournalWrites, AMoveStampsBothFoldersWithOneNumber) {
  write(V3ChangeOp::created, report_, docs_);
  // The new folder comes before the former one in the arguments. The create took 1, so the move
  // takes 2, and that single number lands on Archive, Docs and the file.
  const V3Change moved = write(V3ChangeOp::moved, report_, archive_, docs_);
  EXPECT_EQ(moved.seq, 2);
  EXPECT_EQ(moved.parentID, rowOf(index_, archive_).itemID);
  EXPECT_EQ(moved.previousParentID, rowOf(index_, docs_).itemID);
  EXPECT_EQ(rowOf(index_, archive_).versionSeq, 2);
  EXPECT_EQ(rowOf(index_, docs_).versionSeq, 2);
  EXPECT_EQ(rowOf(index_, report_).seq, 2);
  EXPECT_EQ(highWaterMeta(), "2");
}

TEST_F(IndexJournalWrites, ADeleteCarriesNoRecordAndStillStampsTheFormerFolder) {
  // Read before the delete, since afterwards no row is left to look the id up from.
  const ItemID docsID = rowOf(index_, docs_).itemID;
  const V3Change deleted = index_.write([&] {
    index_.deleteSubtree(docs_);
    return index_.writeRecord(V3ChangeOp::deleted, docsID, docs_, root_, std::nullopt);
  });
  EXPECT_EQ(deleted.item, std::nullopt);
  EXPECT_EQ(rowOf(index_, root_).versionSeq, 1);
  EXPECT_FALSE(index_.write([&] { return index_.row(report_).has_value(); }));  // gone with its folder
  EXPECT_TRUE(index_.write([&] { return index_.row(archive_).has_value(); }));  // the sibling stays
  const auto rows = journal();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, 3);
  EXPECT_EQ(rows[0].record, std::nullopt);
}

TEST_F(IndexJournalWrites, ARootItemHasNoFolderToStamp) {
  // Without a parent, the folder must be absent in three places: the returned change, the record
  // inside it and the journal row.
  const V3Change change = write(V3ChangeOp::updated, root_, std::nullopt);
  EXPECT_EQ(change.parentID, std::nullopt);
  ASSERT_TRUE(change.item.has_value());
  EXPECT_EQ(change.item->parentID, std::nullopt);
  EXPECT_EQ(journal().at(0).parentID, std::nullopt);
}

TEST_F(IndexJournalWrites, WritesInOneTransactionTakeConsecutiveNumbers) {
  const ItemID reportID = rowOf(index_, report_).itemID;
  const ItemID goneID = SQLiteItemIndex::newItemID();
  const auto [first, second] = index_.write([&] {
    auto a = index_.writeRecord(V3ChangeOp::updated, reportID, report_, docs_, std::nullopt);
    // A row that no longer exists: the change goes out without a record.
    auto b = index_.writeRecord(V3ChangeOp::updated, goneID, 999999, std::nullopt, std::nullopt);
    return std::make_pair(a, b);
  });
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(second.item, std::nullopt);
  // The stored mark is the last number taken in the transaction, not the first.
  EXPECT_EQ(highWaterMeta(), "2");
  EXPECT_EQ(index_.journalRecordCount(), 2);
}

TEST_F(IndexJournalWrites, DeletingASubtreeReachesEveryDepth) {
  const auto deep = insertFolder(index_, docs_, "a");
  const auto deeper = insertFolder(index_, deep, "b");
  insertFile(index_, deeper, "c.txt");
  const auto count = [&] {
    std::lock_guard guard(index_.lock());
    return index_.writer().first("SELECT COUNT(*) FROM items", {}, [](const IndexRow& row) { return row.integer(0); });
  };
  // Root, Docs, Archive and report.pdf from the fixture, plus a, b and c.txt. Deleting Docs takes
  // five of them, itself included.
  EXPECT_EQ(count(), 7);
  index_.write([&] { index_.deleteSubtree(docs_); });
  EXPECT_EQ(count(), 2);  // the root and Archive
  // deleteSubtree only removes rows; a caller that wants the deletion journaled has to call
  // writeRecord as well.
  EXPECT_EQ(index_.journalRecordCount(), 0);
}

}  // namespace index_journal_writes_test
}  // namespace kestrova
