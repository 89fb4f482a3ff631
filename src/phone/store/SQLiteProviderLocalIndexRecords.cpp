// SQLiteProviderLocalIndex: presence checks, record acceptance and subtree removal, the per-record
// machinery that roots, listings, server changes and local effects share.

#include <algorithm>

#include "phone/store/ProviderFolderTable.h"
#include "phone/store/ProviderItemTable.h"
#include "phone/store/SQLiteProviderLocalIndex.h"

namespace kestrova {
namespace {

const std::string kItemExists = "SELECT 1 FROM items WHERE item_id = ?";
const std::string kListingState = "SELECT listing_state FROM folders WHERE item_id = ?";
const std::string kTombstone = "SELECT seq FROM tombstones WHERE item_id = ?";
const std::string kMarkSeen = "UPDATE items SET seen_generation = ? WHERE item_id = ?";

// The scratch set of one subtree removal. It lives in the connection's temporary schema and holds
// rows only while removeSubtree runs.
constexpr std::string_view kCreateDoomed =
    "CREATE TEMP TABLE IF NOT EXISTS doomed(item_id TEXT PRIMARY KEY, depth INTEGER NOT NULL)";
const std::string kClearDoomed = "DELETE FROM temp.doomed";
// UNION keeps (item, depth) pairs apart, so a cycle of parent links walks on until the depth
// bound; INSERT OR IGNORE then keeps each item at the depth it was first reached.
const std::string kCollectSubtree =
    "WITH RECURSIVE sub(item_id, depth) AS (\n"
    "  SELECT ?, 0\n"
    "  UNION SELECT i.item_id, sub.depth + 1 FROM items i JOIN sub ON i.parent_id = sub.item_id\n"
    "  WHERE sub.depth < 100000\n"
    ")\n"
    "INSERT OR IGNORE INTO temp.doomed(item_id, depth) SELECT item_id, depth FROM sub";
// "WHERE true" lets SQLite tell the upsert clause from a join constraint of the SELECT.
const std::string kTombstoneDoomed =
    "INSERT INTO tombstones(item_id, seq) SELECT item_id, ? FROM temp.doomed WHERE true\n"
    "ON CONFLICT(item_id) DO UPDATE SET seq = max(seq, excluded.seq)";
const std::string kDeleteDoomedFolders = "DELETE FROM folders WHERE item_id IN (SELECT item_id FROM temp.doomed)";
// The join drops identifiers that have no item row, so no deletion is reported for something the
// store never held. Ordering by depth puts a folder ahead of its contents.
const std::string kListDoomedRows =
    "SELECT d.item_id FROM temp.doomed d JOIN items i ON i.item_id = d.item_id ORDER BY d.depth, d.item_id";
const std::string kDeleteDoomedItems = "DELETE FROM items WHERE item_id IN (SELECT item_id FROM temp.doomed)";

}  // namespace

bool SQLiteProviderLocalIndex::itemExists(const ItemID& itemID) const {
  bool found = false;
  db_.query(kItemExists, {itemID.rawValue()}, [&](const ProviderSQLRow&) { found = true; });
  return found;
}

// A cached root counts as present even before it has an item row, so that applyChange keeps items
// lying directly below it.
bool SQLiteProviderLocalIndex::isPresent(const ItemID& itemID) const {
  if (itemExists(itemID)) return true;
  if (!cachedRoots_) return false;
  return std::any_of(cachedRoots_->roots.begin(), cachedRoots_->roots.end(),
                     [&](const V3Root& root) { return root.rootItemID == itemID; });
}

// Held means the folder has a row and its state is not unknown. A missing parent identifier is
// simply not held, which lets applyChange pass optional parents straight in.
bool SQLiteProviderLocalIndex::isHeld(const std::optional<ItemID>& folderID) const {
  if (!folderID) return false;
  std::optional<std::int64_t> state;
  db_.query(kListingState, {folderID->rawValue()}, [&](const ProviderSQLRow& row) {
    if (!state) state = row.integer(0);
  });
  return state.has_value() && *state != static_cast<std::int64_t>(ProviderListingState::unknown);
}

std::optional<std::int64_t> SQLiteProviderLocalIndex::tombstoneSeq(const ItemID& itemID) const {
  std::optional<std::int64_t> seq;
  db_.query(kTombstone, {itemID.rawValue()}, [&](const ProviderSQLRow& row) {
    if (!seq) seq = row.integer(0);
  });
  return seq;
}

std::optional<ProviderStoredItem> SQLiteProviderLocalIndex::loadItem(const ItemID& itemID) const {
  return ProviderItemTable::load(db_, itemID);
}

std::optional<ProviderFolderRow> SQLiteProviderLocalIndex::loadFolder(const ItemID& folderID) const {
  return ProviderFolderTable::load(db_, folderID);
}

void SQLiteProviderLocalIndex::saveFolder(const ItemID& folderID, const ProviderFolderRow& folder) {
  ProviderFolderTable::save(db_, folderID, folder);
}

void SQLiteProviderLocalIndex::writeItem(const ProviderLocalItem& item, std::optional<std::int64_t> seenGeneration) {
  ProviderItemTable::write(db_, item, seenGeneration);
}

// Both comparisons are strict. With 12 stored and a tombstone at 15, a record at 14 or 15 is
// refused and one at 16 is taken. The default of -1 lets a first record at 0 in, while a negative
// sequence is refused even for an unknown item.
bool SQLiteProviderLocalIndex::accepts(std::int64_t incomingSeq, std::optional<std::int64_t> storedSeq,
                                       std::optional<std::int64_t> tombstoneSeq) {
  return incomingSeq > storedSeq.value_or(-1) && incomingSeq > tombstoneSeq.value_or(-1);
}

// Makes no sequence check of its own, so callers go through accepts first. The server record
// replaces the stored one, while the state that belongs to the phone is copied from the existing
// item; leaving out a field here would reset it at each server update.
std::optional<ProviderFPChange> SQLiteProviderLocalIndex::upsert(const V3ItemRecord& record,
                                                                 const std::optional<ProviderStoredItem>& existing) {
  ProviderLocalItem item{.record = record};
  std::optional<std::int64_t> seenGeneration;
  if (existing) {
    item.syncState = existing->item.syncState;
    item.cachedContentPath = existing->item.cachedContentPath;
    item.localOnly = existing->item.localOnly;
    item.materialized = existing->item.materialized;
    seenGeneration = existing->seenGeneration;
  }
  writeItem(item, seenGeneration);
  // Has to follow writeItem: the stamp is an UPDATE that needs the row to exist, and writeItem
  // would put the older generation back over it.
  markSeen(record.itemID, record.parentID);
  // The row has been written by now, but a record equal to the stored one gets no journal entry
  // and is not reported as a change.
  if (existing && existing->item.record == record) return std::nullopt;
  return journal_.append(record.itemID, ProviderFPChange::Kind::updated);
}

std::optional<ProviderFPChange> SQLiteProviderLocalIndex::upsertIfAccepted(const V3ItemRecord& record) {
  const auto existing = loadItem(record.itemID);
  const auto storedSeq = existing ? std::optional<std::int64_t>(existing->item.record.seq) : std::nullopt;
  if (!accepts(record.seq, storedSeq, tombstoneSeq(record.itemID))) return std::nullopt;
  return upsert(record, existing);
}

// Stamps the item with its parent's current generation, which during a listing is the running one.
// A child that the change feed adds while listing 10 is under way is stamped 10, so it is not
// taken for unconfirmed when that listing completes, even if no page contained it. Under a parent
// that is not held the old stamp stays.
void SQLiteProviderLocalIndex::markSeen(const ItemID& itemID, const std::optional<ItemID>& parentID) {
  if (!parentID) return;
  const auto parent = loadFolder(*parentID);
  if (!parent || parent->state == ProviderListingState::unknown) return;
  db_.run(kMarkSeen, {parent->generation, itemID.rawValue()});
}

// Removes an item and everything below it, and bars older records of each from returning. An
// identifier with no row still gets its tombstone, because the recursion starts from the
// identifier itself, but it yields no change. The scratch table is shared by all calls on the
// connection, so it is emptied both before and after use.
std::vector<ProviderFPChange> SQLiteProviderLocalIndex::removeSubtree(const ItemID& itemID, std::int64_t tombstone) {
  db_.exec(kCreateDoomed);
  db_.run(kClearDoomed);
  db_.run(kCollectSubtree, {itemID.rawValue()});
  // Descendants get the same tombstone as the item, so a late record of a child cannot bring it
  // back alone. An existing higher value wins: 30 stays 30 when 20 is written.
  db_.run(kTombstoneDoomed, {tombstone});
  db_.run(kDeleteDoomedFolders);
  std::vector<std::string> removedRows;
  // Must run before the items are deleted, since the join would find nothing afterwards. The
  // identifiers are copied out so that the journal is written only once the query has finished.
  db_.query(kListDoomedRows, {}, [&](const ProviderSQLRow& row) { removedRows.push_back(row.text(0)); });
  db_.run(kDeleteDoomedItems);
  db_.run(kClearDoomed);

  std::vector<ProviderFPChange> changes;
  changes.reserve(removedRows.size());
  for (auto& removed : removedRows) {
    if (removed.empty()) continue;
    // Entries follow the order of the query: a folder at depth 0, its subfolder at 1, then a file
    // inside that at 2.
    changes.push_back(journal_.append(ItemID(std::move(removed)), ProviderFPChange::Kind::deleted));
  }
  return changes;
}

}  // namespace kestrova
