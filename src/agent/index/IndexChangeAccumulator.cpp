/*
 * Reduces a run of journal rows to the latest change per item while keeping within an item limit
 * and a byte budget. take() checks a row, decodes its record, passes over unserved roots and
 * charges the budget, and only then stores the change and advances lastSeq_. A refused row leaves
 * lastSeq_ at the row before it; failure_ tells an error from a full answer. changes() then
 * restores journal order.
 */
#include "agent/index/IndexChangeAccumulator.h"

#include <algorithm>

#include "core/v3/V3Protocol.h"

namespace kestrova {

namespace {

}  // namespace

IndexChangeAccumulator::IndexChangeAccumulator(std::int64_t limit, V3PlaintextBudget budget, std::int64_t anchorSeq)
    : limit_(limit), budget_(budget), lastSeq_(anchorSeq) {}

V3ChangeOp IndexChangeAccumulator::opOfCode(std::int64_t code) {
  // folderChanged is the upper bound, so an operation placed after it in V3ChangeOp would read as
  // updated until this check is moved.
  if (code < 0 || code > opCode(V3ChangeOp::folderChanged)) return V3ChangeOp::updated;
  return static_cast<V3ChangeOp>(code);
}

bool IndexChangeAccumulator::take(const IndexRow& row) {
  // The index never writes an empty identifier; one can only come from a damaged file.
  const std::string itemText = row.text(2);
  const auto parentText = row.optionalText(3);
  const auto previousText = row.optionalText(4);
  if (itemText.empty() || (parentText && parentText->empty()) || (previousText && previousText->empty())) {
    failure_ = std::make_exception_ptr(IndexDatabaseError(
        indexCorruptCode, "journal row " + std::to_string(row.integer(0)) + " has an empty identifier"));
    return false;
  }
  const ItemID itemID(itemText);
  const auto earlier = changesByID_.find(itemID);
  const bool isNewItem = earlier == changesByID_.end();
  // Only new items meet the limit: with limit 2 and items A and B held, another row of A is still
  // folded in, while one of C ends the read.
  if (isNewItem && static_cast<std::int64_t>(changesByID_.size()) >= limit_) return false;

  V3Change change{
      .op = opOfCode(row.integer(1)),
      .itemID = itemID,
      .seq = row.integer(0),
  };
  if (parentText) change.parentID.emplace(*parentText);
  if (previousText) change.previousParentID.emplace(*previousText);
  if (const auto record = row.optionalBlob(5)) {
    try {
      change.item = V3Protocol::decode<V3ItemRecord>(*record);
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  if (isServed_) {
    std::optional<RootID> rootID;
    if (change.item) {
      rootID = change.item->rootID;
    } else if (row.columnCount() > 6) {
      if (auto folderRoot = row.optionalText(6); folderRoot && !folderRoot->empty()) rootID.emplace(*folderRoot);
    }
    if (rootID && !isServed_(*rootID)) {
      lastSeq_ = change.seq;
      return true;
    }
  }

  const std::int64_t cost = V3PlaintextBudget::elementSize(change);
  if (isNewItem) {
    if (!budget_.admit(cost)) return false;
  } else if (!budget_.resize(sizeByID_.at(itemID), cost)) {
    return false;
  }
  lastSeq_ = change.seq;
  sizeByID_[itemID] = cost;
  changesByID_.insert_or_assign(itemID, std::move(change));
  return true;
}

std::vector<V3Change> IndexChangeAccumulator::changes() const {
  std::vector<V3Change> result;
  result.reserve(changesByID_.size());
  for (const auto& entry : changesByID_) result.push_back(entry.second);
  // The map has no order, and an item carries its latest seq: A at 3 and 8 with B at 5 gives B,
  // then A.
  sortBySeq(result);
  return result;
}

void IndexChangeAccumulator::sortBySeq(std::vector<V3Change>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const V3Change& left, const V3Change& right) { return left.seq < right.seq; });
}

}  // namespace kestrova
