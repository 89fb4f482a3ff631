#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "agent/index/IndexDatabase.h"
#include "core/records/Identifier.h"
#include "core/v3/V3Change.h"
#include "core/v3/V3PlaintextBudget.h"

namespace kestrova {

// Folds the journal rows after a client's anchor into at most one change per item, within the
// answer's item count and plaintext byte budget. Rows arrive in ascending seq; each is either taken
// (its change replaces the item's earlier one) or refused, which ends the read without consuming
// the row. One accumulator belongs to one changes read on one thread.
class IndexChangeAccumulator {
 public:
  // The columns a row must carry, in this order. A seventh column, when the query has one, holds the
  // root identifier of the row's folder (NULL when unknown); see setServedRoots.
  static constexpr const char* journalColumns = "seq, op, item_id, parent_id, previous_parent_id, record";

  // `limit` (at least 1) caps distinct items; `budget` is opened by the caller for the empty answer.
  IndexChangeAccumulator(std::int64_t limit, V3PlaintextBudget budget, std::int64_t anchorSeq);

  // Rows of roots for which `isServed` is false are passed over: consumed (the anchor moves past
  // them) but neither answered nor counted. A row's root is its record's, or for a row without
  // record the folder root of the seventh column; a row whose root is unknown is answered.
  void setServedRoots(std::function<bool(const RootID&)> isServed) { isServed_ = std::move(isServed); }

  // Takes one journal row; false means stop reading (the row was not taken). A record that does
  // not decode is kept as failure() and also stops the read.
  bool take(const IndexRow& row);

  // The taken changes, ascending by seq.
  std::vector<V3Change> changes() const;
  // The seq of the last row taken; the anchor's seq when none was.
  std::int64_t lastSeq() const { return lastSeq_; }
  // Why the read stopped early with an error, if it did.
  const std::exception_ptr& failure() const { return failure_; }
  const V3PlaintextBudget& budget() const { return budget_; }

  // Journal op codes: a change's position in V3ChangeOp; unknown codes read as updated.
  static std::int64_t opCode(V3ChangeOp op) { return static_cast<std::int64_t>(op); }
  static V3ChangeOp opOfCode(std::int64_t code);

  // A stable sort by seq, smallest first.
  static void sortBySeq(std::vector<V3Change>& changes);

 private:
  std::int64_t limit_;
  V3PlaintextBudget budget_;
  std::int64_t lastSeq_;
  std::unordered_map<ItemID, V3Change> changesByID_;
  std::unordered_map<ItemID, std::int64_t> sizeByID_;
  std::exception_ptr failure_;
  std::function<bool(const RootID&)> isServed_;
};

}  // namespace kestrova
