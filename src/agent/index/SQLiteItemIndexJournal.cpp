// Journal writes of SQLiteItemIndex: every change phones can see becomes one journal row with a
// fresh sequence number, and the item and its folders are stamped with that number.

#include <chrono>

#include "agent/index/IndexChangeAccumulator.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {

V3Change SQLiteItemIndex::writeRecord(V3ChangeOp op, const ItemID& itemID, std::optional<std::int64_t> rowID,
                                      std::optional<std::int64_t> parentRowID,
                                      std::optional<std::int64_t> previousParentRowID) {
  // Advanced before any write: a failed transaction leaves it ahead until loadState, and numbers
  // of committed rows are never reused either way.
  const std::int64_t seq = ++highWater_;

  for (const auto& folder : {parentRowID, previousParentRowID}) {
    if (folder) db_->run("UPDATE items SET version_seq = ? WHERE rowid = ?", {seq, *folder});
  }

  IndexView view = writerView();
  std::optional<V3ItemRecord> item;
  if (op != V3ChangeOp::deleted && rowID) {
    db_->run("UPDATE items SET seq = ? WHERE rowid = ?", {seq, *rowID});
    if (const auto row = view.row(*rowID)) item = view.record(*row);
  }

  V3Change change{
      .op = op,
      .itemID = itemID,
      .seq = seq,
      .parentID = view.itemIDOfRow(parentRowID),
      .previousParentID = view.itemIDOfRow(previousParentRowID),
      .item = std::move(item),
  };
  insertJournal(change, clock_.now());
  db_->setMeta("high_water_seq", std::to_string(highWater_));
  return change;
}

void SQLiteItemIndex::insertJournal(const V3Change& change, Date createdAt) {
  IndexValue record = change.item ? IndexValue(V3Protocol::encode(*change.item)) : IndexValue(nullptr);
  const auto createdSeconds = std::chrono::duration_cast<std::chrono::seconds>(createdAt.time_since_epoch()).count();
  db_->run(
      "INSERT INTO journal(seq, op, item_id, parent_id, previous_parent_id, record, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?)",
      {change.seq, IndexChangeAccumulator::opCode(change.op), change.itemID.rawValue(),
       change.parentID ? IndexValue(change.parentID->rawValue()) : IndexValue(nullptr),
       change.previousParentID ? IndexValue(change.previousParentID->rawValue()) : IndexValue(nullptr),
       std::move(record), static_cast<std::int64_t>(createdSeconds)});
}

void SQLiteItemIndex::deleteSubtree(std::int64_t rowID) {
  db_->run(
      "WITH RECURSIVE doomed(r) AS (SELECT ? UNION ALL SELECT i.rowid FROM items i JOIN doomed d ON i.parent_rowid = "
      "d.r)\nDELETE FROM items WHERE rowid IN (SELECT r FROM doomed)",
      {rowID});
}

std::int64_t SQLiteItemIndex::journalRecordCount() {
  return readers_.withConnection([](IndexDatabase& connection) {
    return connection.first("SELECT COUNT(*) FROM journal", {}, [](const IndexRow& row) { return row.integer(0); })
        .value_or(0);
  });
}

}  // namespace kestrova
