// Journal retention of SQLiteItemIndex: the oldest journal rows go once the journal passes a row
// count, a byte estimate or an age, and "floor_seq" rises to the last removed seq. A client whose
// anchor lies below the floor then gets a reset answer from changes.

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "agent/index/SQLiteItemIndex.h"
#include "agent/index/SQLiteItemIndexJournalTotals.h"

namespace kestrova {

namespace {

// Journal rows created before this second are too old; nothing when the age limit cannot cut.
std::optional<std::int64_t> ageCutoff(Date now, double maximumAge) {
  const double nowSeconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) /
      1e6;
  const double cutoff = std::trunc(nowSeconds - maximumAge);
  if (std::isnan(cutoff)) return std::nullopt;
  // Clamped rather than converted: a double beyond the int64 range has no defined conversion.
  if (cutoff <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  if (cutoff >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(cutoff);
}

}  // namespace

std::int64_t SQLiteItemIndex::applyRetention(const RetentionPolicy& policy, Date now) {
  std::lock_guard guard(lock_);
  std::int64_t target = floorSeq_;

  // Counted by triggers as the journal changes: a tick that removes nothing reads no journal row.
  const auto totals = SQLiteItemIndexJournalTotals::read(*db_);
  // A negative limit names no row to cut at, so it removes nothing (and cannot overflow the offset).
  if (policy.maximumRecords >= 0 && totals.records > policy.maximumRecords) {
    // The seq of the last excess row: everything up to it goes.
    if (const auto seq = db_->first("SELECT seq FROM journal ORDER BY seq LIMIT 1 OFFSET ?",
                                    {totals.records - policy.maximumRecords - 1},
                                    [](const IndexRow& row) { return row.integer(0); })) {
      target = std::max(target, *seq);
    }
  }

  if (const auto cutoff = ageCutoff(now, policy.maximumAge)) {
    // Through the age index, which holds the too-old rows apart: no row read when none is too old.
    const auto newestTooOld = db_->first("SELECT MAX(seq) FROM journal INDEXED BY journal_age WHERE created_at < ?",
                                         {*cutoff}, [](const IndexRow& row) { return row.optionalInteger(0); });
    if (newestTooOld && *newestTooOld) target = std::max(target, **newestTooOld);
  }

  // The newest row whose estimate, with those of every newer row, passes the limit goes, and every
  // row before it. Walked from the oldest with the stored sum, only the rows that go are read.
  if (totals.bytes > policy.maximumBytes) {
    std::int64_t fromHere = totals.bytes;  // the estimates of this row and every newer one
    db_->query("SELECT seq, length(record) + length(item_id) + 64 FROM journal ORDER BY seq", {},
               [&](const IndexRow& row) {
                 if (fromHere <= policy.maximumBytes) return false;
                 target = std::max(target, row.integer(0));
                 fromHere -= row.optionalInteger(1).value_or(0);  // NULL for rows without a record
                 return true;
               });
  }

  if (floorSeq_ >= target) return 0;
  return write([&] { return compactLocked(target); });
}

std::int64_t SQLiteItemIndex::compact(std::int64_t floor) {
  return write([&] { return compactLocked(floor); });
}

std::int64_t SQLiteItemIndex::compactLocked(std::int64_t floor) {
  const std::int64_t limit = std::min(highWater_, floor);
  if (limit <= floorSeq_) return 0;
  db_->run("DELETE FROM journal WHERE seq <= ?", {limit});
  const std::int64_t removed = db_->changes();
  floorSeq_ = limit;
  db_->setMeta("floor_seq", std::to_string(limit));
  return removed;
}

}  // namespace kestrova
