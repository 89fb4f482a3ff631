/*
 * Appends numbered change rows, trims the oldest and serves the rest in pages. append and prune
 * write to the database before moving the fields that mirror it. If the trim fails, append has
 * already moved the sequence and row count, so the owner's rollback must be followed by reload().
 */
#include "phone/store/ProviderChangeJournal.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/encoding/DecimalText.h"

namespace kestrova {
namespace {

using MetaKey = ProviderStoreSchema::MetaKey;

const std::string kInsert = "INSERT INTO fp_changes(seq, item_id, kind) VALUES(?, ?, ?)";
const std::string kCount = "SELECT COUNT(*) FROM fp_changes";
const std::string kCutPosition = "SELECT seq FROM fp_changes ORDER BY seq LIMIT 1 OFFSET ?";
const std::string kDeleteThrough = "DELETE FROM fp_changes WHERE seq <= ?";
const std::string kSelectAfter = "SELECT seq, item_id, kind FROM fp_changes WHERE seq > ? ORDER BY seq LIMIT ?";

}  // namespace

void ProviderChangeJournal::reload() {
  sequence_ = connection_.metaInteger(MetaKey::fpSeq).value_or(0);
  floor_ = connection_.metaInteger(MetaKey::fpFloor).value_or(sequence_);
  std::int64_t count = 0;
  connection_.query(kCount, {}, [&](const ProviderSQLRow& row) { count = row.integer(0); });
  rowCount_ = count;
}

ProviderFPChange ProviderChangeJournal::append(const ItemID& itemID, ProviderFPChange::Kind kind) {
  const std::int64_t next = sequence_ + 1;
  connection_.run(kInsert, {next, itemID.rawValue(), static_cast<std::int64_t>(kind)});
  connection_.setMeta(MetaKey::fpSeq, std::to_string(next));
  sequence_ = next;
  ++rowCount_;
  // The new row has the highest seq and at least one row is kept, so trimming cannot remove the
  // entry returned below.
  if (rowCount_ > std::max<std::int64_t>(retention_, 1)) prune();
  return ProviderFPChange{.seq = next, .itemID = itemID, .kind = kind};
}

void ProviderChangeJournal::prune() {
  // With rows 5, 6, 7, 8 and retention 2 the excess is 2; offset 1 finds seq 6, rows 5 and 6 go,
  // and the floor becomes 6.
  const std::int64_t excess = rowCount_ - std::max<std::int64_t>(retention_, 1);
  if (excess < 1) return;
  std::optional<std::int64_t> cut;
  connection_.query(kCutPosition, {excess - 1}, [&](const ProviderSQLRow& row) {
    if (!cut) cut = row.integer(0);
  });
  if (!cut) return;
  connection_.run(kDeleteThrough, {*cut});
  const std::int64_t newFloor = std::max(*cut, floor_);
  // Read before setMeta, whose own write would replace the count.
  const std::int64_t removed = connection_.changes();
  connection_.setMeta(MetaKey::fpFloor, std::to_string(newFloor));
  rowCount_ -= removed;
  floor_ = newFloor;
}

ProviderFPChangePage ProviderChangeJournal::changes(std::int64_t after, std::int64_t limit) const {
  // With floor 6, a reader at 6 continues at 7 and misses nothing; one at 5 would silently lose
  // entry 6.
  if (floor_ > after) throw ProviderLocalIndexError(ProviderLocalIndexError::Case::fpAnchorExpired);
  // One row more than the limit tells whether more follow; kept one below the top of the range so
  // asking for it cannot overflow.
  const std::int64_t wanted = std::clamp<std::int64_t>(limit, 0, std::numeric_limits<std::int64_t>::max() - 1);
  ProviderFPChangePage page;
  std::int64_t rows = 0;
  connection_.query(kSelectAfter, {after, wanted + 1}, [&](const ProviderSQLRow& row) {
    ++rows;
    if (rows > wanted) return;
    std::string itemID = row.text(1);
    if (itemID.empty()) throw ProviderStoreError::corruptRow("fp_changes");
    // A stored kind other than 1 reads as updated, so the item is re-read rather than forgotten.
    page.changes.push_back(ProviderFPChange{
        .seq = row.integer(0),
        .itemID = ItemID(std::move(itemID)),
        .kind = row.integer(2) == 1 ? ProviderFPChange::Kind::deleted : ProviderFPChange::Kind::updated,
    });
  });
  // With limit 2 and three rows found, the third only raises the count, so the page holds two and
  // reports more.
  page.moreComing = rows > wanted;
  return page;
}

}  // namespace kestrova
