/*
 * Keeps the item index in SQLite and answers for roots, server anchor and journal position from
 * memory. Opening prepares the schema first and then fills the cached values from it. Item, page,
 * count and ledger reads query the database directly, while changes run inside write(), so rows,
 * journal entries and meta values commit or roll back together. Children and working set share one
 * keyset query and differ only in filter and index.
 */
#include "phone/store/SQLiteProviderLocalIndex.h"

#include <algorithm>
#include <chrono>

#include "phone/store/ProviderFolderTable.h"
#include "phone/store/ProviderItemTable.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/DecimalText.h"
#include "platform/files/FolderMaker.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

using MetaKey = ProviderStoreSchema::MetaKey;

const std::string kCountItems = "SELECT COUNT(*) FROM items";
// The states are written into the SQL as numbers, so they must follow any renumbering of the
// stored listing states.
const std::string kCountListedFolders = "SELECT COUNT(*) FROM folders WHERE listing_state IN (2, 3)";
const std::string kHasRequest = "SELECT 1 FROM processed_requests WHERE request_id = ?";
// Marking a request again replaces its row and so refreshes its time, where a plain insert would
// fail on the primary key.
const std::string kMarkRequest = "INSERT OR REPLACE INTO processed_requests(request_id, processed_at) VALUES(?, ?)";
const std::string kTrimRequests =
    "DELETE FROM processed_requests WHERE request_id NOT IN\n"
    "  (SELECT request_id FROM processed_requests ORDER BY processed_at DESC, request_id DESC LIMIT ?)";

constexpr std::string_view kChildrenCondition = "parent_id = ?";
// Compares as a pair: after ("K", "b") come ("K", "c") and any greater sort key, but not ("K",
// "a"). It takes three values: sort key, identifier, identifier again.
constexpr std::string_view kAfterPosition = "(sort_key, item_id) > (?, ?) AND item_id != ?";

// The folder is made before SQLite opens the file: SQLite creates files, never folders.
std::string preparedFilePath(const std::filesystem::path& file) {
  // A bare file name has no parent path, so there is no folder to make.
  if (file.has_parent_path()) FolderMaker::createWithParents(file.parent_path(), 0700);
  return file.string();
}

}  // namespace

// The folder is made within db_'s initializer because the connection opens the file there. The
// schema must be ready before the reload, which reads the meta table.
SQLiteProviderLocalIndex::SQLiteProviderLocalIndex(const std::filesystem::path& file, std::int64_t fpSequence)
    : path_(file), db_(preparedFilePath(file)) {
  db_.prepareSchema(ProviderStoreSchema::runtimePragmas, fpSequence);
  reloadCachedState();
}

SQLiteProviderLocalIndex::SQLiteProviderLocalIndex(InMemory, std::int64_t fpSequence) : db_(":memory:") {
  const std::string_view pragmas[] = {ProviderStoreSchema::inMemoryPragma};
  db_.prepareSchema(pragmas, fpSequence);
  reloadCachedState();
}

// The constructor is private, so std::make_unique could not call it.
std::unique_ptr<SQLiteProviderLocalIndex> SQLiteProviderLocalIndex::inMemory(std::int64_t fpSequence) {
  return std::unique_ptr<SQLiteProviderLocalIndex>(new SQLiteProviderLocalIndex(InMemory{}, fpSequence));
}

void SQLiteProviderLocalIndex::reloadCachedState() {
  const auto anchor = db_.meta(MetaKey::serverAnchor);
  serverAnchor_ = anchor ? V3Anchor::fromText(*anchor) : std::nullopt;
  journal_.reload();
  const auto rootsText = db_.meta(MetaKey::roots);
  const auto rootsVersion = db_.metaInteger(MetaKey::rootsVersion);
  // Text and version count only as a pair; either one alone is treated as no roots.
  if (rootsText && rootsVersion) {
    cachedRoots_ = ProviderStoredRoots{
        .roots = Json::decode<std::vector<V3Root>>(*rootsText, ProviderStoreSchema::rootsFormat()),
        .rootsVersion = *rootsVersion,
    };
  } else {
    // Needed after a rollback: if the first setRoots fails, the cache already holds the new list
    // while the database has none.
    cachedRoots_.reset();
  }
}

void SQLiteProviderLocalIndex::reloadQuietly() noexcept {
  try {
    reloadCachedState();
  } catch (...) {
    // The transaction's own error is the one the caller must see.
  }
}

// --- Roots, items and pages ---

std::vector<ProviderFPChange> SQLiteProviderLocalIndex::setRoots(const std::vector<V3Root>& roots,
                                                                 std::int64_t rootsVersion) {
  // Copied first, because the body overwrites cachedRoots_ and still needs the old list to compare
  // with. Encoding also comes before the transaction, so a failure there changes nothing.
  const std::vector<V3Root> previous = cachedRoots_ ? cachedRoots_->roots : std::vector<V3Root>{};
  const std::string rootsText = Json::encode(roots, ProviderStoreSchema::rootsFormat());
  return write([&] {
    db_.setMeta(MetaKey::roots, rootsText);
    db_.setMeta(MetaKey::rootsVersion, std::to_string(rootsVersion));
    // Set before the commit; if a later step throws, the outermost write() reloads the old roots.
    cachedRoots_ = ProviderStoredRoots{.roots = roots, .rootsVersion = rootsVersion};

    std::vector<ProviderFPChange> changes;
    // With the anchor at seq 40, a late record at 40 or below cannot bring a removed item back
    // under the acceptance rule, while one at 41 can, unless a higher tombstone exists.
    const std::int64_t tombstone = serverAnchor_ ? serverAnchor_->seq : 0;
    for (const auto& old : previous) {
      const bool kept = std::any_of(roots.begin(), roots.end(),
                                    [&](const V3Root& root) { return root.rootItemID == old.rootItemID; });
      if (kept) continue;
      auto removed = removeSubtree(old.rootItemID, tombstone);
      changes.insert(changes.end(), removed.begin(), removed.end());
    }
    // Going from roots A, B to a changed B and a new C removes A's subtree, then reports B and C
    // as updated. An unchanged root gets no entry, even when the version differs.
    for (const auto& root : roots) {
      const auto old = std::find_if(previous.begin(), previous.end(),
                                    [&](const V3Root& candidate) { return candidate.rootItemID == root.rootItemID; });
      if (old == previous.end() || !(*old == root)) {
        changes.push_back(journal_.append(root.rootItemID, ProviderFPChange::Kind::updated));
      }
    }
    return changes;
  });
}

// Leaves out seenGeneration, which is the store's own bookkeeping.
std::optional<ProviderLocalItem> SQLiteProviderLocalIndex::item(const ItemID& itemID) const {
  auto stored = loadItem(itemID);
  if (!stored) return std::nullopt;
  return std::move(stored->item);
}

std::vector<ProviderLocalItem> SQLiteProviderLocalIndex::children(const ItemID& folderID,
                                                                  const std::optional<ProviderKeysetPosition>& after,
                                                                  std::int64_t limit) const {
  return page(kChildrenCondition, {folderID.rawValue()}, after, limit, ProviderStoreSchema::childrenIndex);
}

std::vector<ProviderLocalItem> SQLiteProviderLocalIndex::workingSet(const std::optional<ProviderKeysetPosition>& after,
                                                                    std::int64_t limit) const {
  return page({}, {}, after, limit, ProviderStoreSchema::orderIndex);
}

// Placeholders are positional, so values are added in the order their clauses appear: the
// condition's own, then three for the position, then the limit. A children page after a position
// therefore binds five. Continuing from a position rather than an offset means that rows inserted
// or removed earlier in the order do not shift the next page.
std::vector<ProviderLocalItem> SQLiteProviderLocalIndex::page(std::string_view condition,
                                                              std::vector<SQLiteValue> values,
                                                              const std::optional<ProviderKeysetPosition>& after,
                                                              std::int64_t limit, std::string_view index) const {
  std::string filter;
  const auto addCondition = [&](std::string_view text) {
    filter += filter.empty() ? "WHERE " : " AND ";
    filter += text;
  };
  if (!condition.empty()) addCondition(condition);
  if (after) {
    addCondition(kAfterPosition);
    values.emplace_back(after->sortKey);
    values.emplace_back(after->itemID.rawValue());
    values.emplace_back(after->itemID.rawValue());
  }
  // SQLite reads a negative LIMIT as no limit, so -1 would return every matching row without this
  // clamp.
  values.emplace_back(std::max<std::int64_t>(limit, 0));
  // INDEXED BY makes the statement fail when the index is missing or unusable, instead of quietly
  // falling back to a slower plan.
  const std::string sql = "SELECT " + ProviderItemTable::columns() + " FROM items INDEXED BY " + std::string(index) +
                          " " + filter + " ORDER BY sort_key, item_id LIMIT ?";
  std::vector<ProviderLocalItem> items;
  // Reserved up front: grown row by row, a page of 1 000 items moves each item several times.
  // Capped, since a limit may lie far above what the store holds.
  items.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 1024)));
  db_.query(sql, values, [&](const ProviderSQLRow& row) { items.push_back(ProviderItemTable::decode(row).item); });
  return items;
}

// --- Counts, ledger and legacy values ---

ProviderStoreCounts SQLiteProviderLocalIndex::counts() const {
  ProviderStoreCounts counts;
  // COUNT without GROUP BY yields exactly one row, so the callback runs even for an empty table
  // and sets 0.
  db_.query(kCountItems, {}, [&](const ProviderSQLRow& row) { counts.knownItems = row.integer(0); });
  db_.query(kCountListedFolders, {}, [&](const ProviderSQLRow& row) { counts.listedFolders = row.integer(0); });
  return counts;
}

// A request already trimmed from the ledger reads as not processed.
bool SQLiteProviderLocalIndex::hasProcessedRequest(const Uuid& requestID) const {
  bool found = false;
  db_.query(kHasRequest, {requestID.uuidString()}, [&](const ProviderSQLRow&) { found = true; });
  return found;
}

void SQLiteProviderLocalIndex::markRequestProcessed(const Uuid& requestID, Date processedAt) {
  const std::int64_t milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(processedAt.time_since_epoch()).count();
  write([&] {
    db_.run(kMarkRequest, {requestID.uuidString(), milliseconds});
    // Trimming goes by processed time, not by insertion: a request marked with a time older than
    // all 1 000 kept rows is deleted again in this same transaction.
    db_.run(kTrimRequests, {ProviderStoreSchema::processedRequestRetention});
  });
}

// Covers a closed connection as well, since that also arrives as a ProviderStoreError.
std::optional<Bytes> SQLiteProviderLocalIndex::legacySnapshotSyncAnchor() const {
  try {
    const auto text = db_.meta(MetaKey::legacySnapshotSyncAnchor);
    return text ? Base64::decode(*text) : std::nullopt;
  } catch (const ProviderStoreError&) {
    return std::nullopt;
  }
}

std::optional<ProviderLegacySnapshotAnchor> SQLiteProviderLocalIndex::legacySnapshotAnchor() const {
  try {
    auto data = legacySnapshotSyncAnchor();
    const auto sequence = db_.metaInteger(MetaKey::legacySnapshotAnchorSeq);
    // The anchor bytes and their journal sequence are useful only together, so a missing half
    // makes the whole anchor absent.
    if (!data || !sequence) return std::nullopt;
    return ProviderLegacySnapshotAnchor{.data = std::move(*data), .fpSequence = *sequence};
  } catch (const ProviderStoreError&) {
    return std::nullopt;
  }
}

std::optional<std::string> SQLiteProviderLocalIndex::importState() const {
  try {
    return db_.meta(MetaKey::importState);
  } catch (const ProviderStoreError&) {
    return std::nullopt;
  }
}

// --- Change journal ---

ProviderFPChangePage SQLiteProviderLocalIndex::fpChanges(std::int64_t after, std::int64_t limit) const {
  return journal_.changes(after, limit);
}

std::vector<ProviderFPChange> SQLiteProviderLocalIndex::appendFPChanges(
    const std::vector<std::pair<ItemID, ProviderFPChange::Kind>>& entries) {
  // Returns before write(), so an empty list opens no transaction.
  if (entries.empty()) return {};
  return write([&] {
    std::vector<ProviderFPChange> appended;
    appended.reserve(entries.size());
    // Entries keep the given order, and a repeated item is appended each time. If one append
    // throws, the earlier ones are rolled back with it.
    for (const auto& [itemID, kind] : entries) appended.push_back(journal_.append(itemID, kind));
    return appended;
  });
}

}  // namespace kestrova
