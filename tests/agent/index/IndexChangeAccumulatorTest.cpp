/*
 * Feeds hand-written journal rows to IndexChangeAccumulator and checks the changes, the last
 * sequence number and the failure flag it ends with. Each case hands its rows to a Fold, which
 * replaces the journal's content, reads the rows back in seq order and passes them to take() until
 * one is refused. The cases cover folding by item, the count limit, the byte budget and data that
 * does not decode. lastSeq carries the paging rule: it names the last row consumed, so a read
 * resuming after it meets the refused row first.
 */
#include <gtest/gtest.h>

#include "IndexTestSupport.h"
#include "agent/index/IndexChangeAccumulator.h"
#include "core/v3/V3Empty.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace index_change_accumulator_test {

using indextest::ScratchFolder;

// A missing record or parent is stored as NULL in the journal. That differs from a record that is
// present with zero bytes, which the decoding test relies on.
struct Row {
  std::int64_t op;
  std::string item;
  std::optional<Bytes> record;
  std::optional<std::string> parent = std::nullopt;
};

// The parent is fixed to item-folder and the seq to 1 whatever the journal row says, so a change
// that shows another parent or seq took it from the row's own columns, not from the record.
V3ItemRecord recordOf(const std::string& item, const std::string& name) {
  return V3ItemRecord{.itemID = ItemID(item),
                      .parentID = ItemID("item-folder"),
                      .rootID = RootID("root-r"),
                      .name = name,
                      .size = 1,
                      .modifiedAt = 1'700'000'000,
                      .generation = 1,
                      .seq = 1};
}

Bytes encoded(const std::string& item, const std::string& name) { return V3Protocol::encode(recordOf(item, name)); }

struct Outcome {
  std::vector<V3Change> changes;
  std::int64_t lastSeq;
  bool failed;
};

// Writes the rows as journal rows 1..n after anchor 0 and folds them, stepping until refused.
class Fold {
 public:
  Fold() : db_((folder_ / "index.sqlite").string(), false) {}

  Outcome operator()(const std::vector<Row>& rows, std::int64_t limit, std::int64_t maxBytes) {
    // Lets one Fold run several times in a test: the table is emptied and seq starts again at 1,
    // so the expected seqs are the positions in `rows`.
    db_.run("DELETE FROM journal");
    std::int64_t seq = 0;
    for (const auto& row : rows) {
      db_.run(
          "INSERT INTO journal(seq, op, item_id, parent_id, previous_parent_id, record, created_at) "
          "VALUES(?, ?, ?, ?, NULL, ?, 0)",
          {++seq, row.op, row.item, IndexValue::optionalText(row.parent), IndexValue::optionalBlob(row.record)});
    }
    IndexChangeAccumulator accumulator(limit, V3PlaintextBudget(maxBytes, V3Empty{}), 0);
    // The answer of take() decides whether the query goes on, so the rows after a refused one
    // never reach the accumulator.
    db_.query(std::string("SELECT ") + IndexChangeAccumulator::journalColumns +
                  " FROM journal WHERE seq > ? AND seq <= ? ORDER BY seq",
              {0, seq}, [&](const IndexRow& row) { return accumulator.take(row); });
    return {accumulator.changes(), accumulator.lastSeq(), accumulator.failure() != nullptr};
  }

 private:
  // Declared before db_ because the database is opened inside this folder, and is destroyed before
  // the folder goes.
  ScratchFolder folder_;
  IndexDatabase db_;
};

std::vector<std::pair<std::string, std::int64_t>> itemsAndSeqs(const Outcome& outcome) {
  std::vector<std::pair<std::string, std::int64_t>> result;
  for (const auto& change : outcome.changes) result.emplace_back(change.itemID.rawValue(), change.seq);
  return result;
}

constexpr std::int64_t roomy = 1 << 20;

TEST(IndexChangeAccumulator, FoldsTheRowsOfOneItemIntoItsLatestChange) {
  Fold fold;
  const auto moved = fold({{0, "item-a", encoded("item-a", "one")},
                           {1, "item-a", encoded("item-a", "two")},
                           {2, "item-a", encoded("item-a", "three"), "item-dest"}},
                          10, roomy);
  ASSERT_EQ(moved.changes.size(), 1u);
  EXPECT_EQ(moved.changes[0].op, V3ChangeOp::moved);
  EXPECT_EQ(moved.changes[0].seq, 3);
  EXPECT_EQ(moved.changes[0].parentID, ItemID("item-dest"));
  EXPECT_EQ(moved.changes[0].item, recordOf("item-a", "three"));
  EXPECT_EQ(moved.lastSeq, 3);

  const auto deleted = fold({{0, "item-a", encoded("item-a", "one")}, {3, "item-a", std::nullopt}}, 10, roomy);
  ASSERT_EQ(deleted.changes.size(), 1u);
  EXPECT_EQ(deleted.changes[0].op, V3ChangeOp::deleted);
  EXPECT_EQ(deleted.changes[0].item, std::nullopt);

  // Unknown op codes read as updated; changes come out by seq, not by item.
  const auto mixed =
      fold({{7, "item-z", std::nullopt}, {0, "item-b", std::nullopt}, {1, "item-z", std::nullopt}}, 10, roomy);
  // item-z was seen first, at row 1, but its latest row is 3, so it comes after item-b at row 2.
  EXPECT_EQ(itemsAndSeqs(mixed), (std::vector<std::pair<std::string, std::int64_t>>{{"item-b", 2}, {"item-z", 3}}));
  EXPECT_EQ(mixed.changes[1].op, V3ChangeOp::updated);
  EXPECT_EQ(IndexChangeAccumulator::opOfCode(7), V3ChangeOp::updated);
  EXPECT_EQ(IndexChangeAccumulator::opOfCode(-1), V3ChangeOp::updated);
  EXPECT_EQ(IndexChangeAccumulator::opOfCode(4), V3ChangeOp::folderChanged);
}

TEST(IndexChangeAccumulator, StopsAtTheCountLimitWithoutConsumingTheRefusedRow) {
  Fold fold;
  const auto outcome =
      fold({{0, "item-a", std::nullopt}, {0, "item-b", std::nullopt}, {1, "item-a", std::nullopt}}, 1, roomy);
  // With a limit of one item, row 1 is taken and row 2 would add a second, so the read stops
  // there. Row 3 would only replace item-a, yet it is not folded in: skipping ahead would lose row
  // 2 for a reader resuming after lastSeq. Stopping at a limit is no failure.
  EXPECT_EQ(itemsAndSeqs(outcome), (std::vector<std::pair<std::string, std::int64_t>>{{"item-a", 1}}));
  EXPECT_EQ(outcome.lastSeq, 1);
  EXPECT_FALSE(outcome.failed);
}

TEST(IndexChangeAccumulator, StopsAtTheByteBudgetButAlwaysTakesTheFirstChange) {
  Fold fold;
  const std::string big(400, 'x');
  // The first change alone is over the budget and still taken; the next item is refused.
  auto outcome = fold({{0, "item-a", encoded("item-a", big)}, {0, "item-b", std::nullopt}}, 10, 100);
  EXPECT_EQ(itemsAndSeqs(outcome), (std::vector<std::pair<std::string, std::int64_t>>{{"item-a", 1}}));
  EXPECT_EQ(outcome.lastSeq, 1);

  // A one-entry answer may grow past the budget by replacement ...
  outcome = fold({{0, "item-a", std::nullopt}, {1, "item-a", encoded("item-a", big)}}, 10, 100);
  EXPECT_EQ(itemsAndSeqs(outcome), (std::vector<std::pair<std::string, std::int64_t>>{{"item-a", 2}}));

  // ... but not once it holds two items: the replacing row is left for the next page.
  outcome =
      fold({{0, "item-a", std::nullopt}, {0, "item-b", std::nullopt}, {1, "item-a", encoded("item-a", big)}}, 10, 200);
  // Rows 1 and 2 carry no record and fit in 200 bytes; row 3 alone brings a name of 400. item-a
  // therefore keeps its change from row 1, and lastSeq stays at 2.
  EXPECT_EQ(itemsAndSeqs(outcome), (std::vector<std::pair<std::string, std::int64_t>>{{"item-a", 1}, {"item-b", 2}}));
  EXPECT_EQ(outcome.lastSeq, 2);
}

TEST(IndexChangeAccumulator, ARecordThatDoesNotDecodeFailsTheRead) {
  Fold fold;
  for (const Bytes& bad : {bytesOf("{not json"), Bytes{}}) {  // a zero-length record is present and must decode
    const auto outcome =
        fold({{0, "item-a", std::nullopt}, {1, "item-b", bad}, {1, "item-c", std::nullopt}}, 10, roomy);
    EXPECT_TRUE(outcome.failed);
    // Row 1 was consumed before the bad record in row 2, and row 3 is never reached.
    EXPECT_EQ(outcome.lastSeq, 1);
  }
  // An empty item identifier fails the read as well, even on the first row, and leaves no change
  // behind.
  const auto corrupt = fold({{0, "", std::nullopt}}, 10, roomy);
  EXPECT_TRUE(corrupt.failed);
  EXPECT_EQ(corrupt.changes.size(), 0u);
}

}  // namespace index_change_accumulator_test
}  // namespace kestrova
