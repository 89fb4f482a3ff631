#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "phone/store/ProviderChangeJournal.h"
#include "phone/store/ProviderFolderRow.h"
#include "phone/store/ProviderLocalIndex.h"
#include "phone/store/ProviderLocalIndexClosing.h"
#include "phone/store/ProviderLocalIndexCounting.h"
#include "phone/store/ProviderLocalIndexLegacyAnchors.h"
#include "phone/store/ProviderLocalIndexLocalEdits.h"
#include "phone/store/ProviderRequestLedger.h"
#include "phone/store/ProviderSQLiteConnection.h"
#include "phone/store/ProviderStoredItem.h"

namespace kestrova {

// The phone's local index of one paired computer's tree, kept in one provider store database
// (ProviderStoreSchema). Beside the database it caches the server anchor, the journal position,
// floor and row count, and the roots; outside a running transaction these always equal what the
// database holds.
//
// Every writing operation runs in one transaction of the index's connection. When the outermost
// transaction fails, the cached values are reloaded from the rolled-back database before the error
// reaches the caller (a failure of that reload is dropped), so a failed write leaves both database
// and cache as they were.
//
// Database failures throw ProviderStoreError; fpChanges also throws
// ProviderLocalIndexError(fpAnchorExpired), writePage staleListing and pageMismatch, and
// recordLocalEdit and updateLocalState V3Error(notFound) for an item without a row. No lock and
// no thread: one caller at a time. Other connections to the same file meet through SQLite's locks
// and the 2 s busy time-out.
//
// Sequence rule wherever a server record is stored (acceptance): a record is written only when its
// seq is above both the stored row's seq and the item's tombstone (each -1 when absent).
// Tombstones are only ever raised, never removed.
class SQLiteProviderLocalIndex final : public ProviderLocalIndex,
                                       public ProviderLocalIndexCounting,
                                       public ProviderRequestLedger,
                                       public ProviderLocalIndexLegacyAnchors,
                                       public ProviderLocalIndexLocalEdits,
                                       public ProviderLocalIndexClosing {
 public:
  // Opens the store file `file`, creating it and any missing folder above it (mode 0700). A new
  // store starts its journal at `fpSequence` (callers pass 0). Throws std::system_error when the
  // folder cannot be made, ProviderStoreError (schemaMismatch for a store of another version) and
  // the JSON reader's error when the stored roots do not decode.
  SQLiteProviderLocalIndex(const std::filesystem::path& file, std::int64_t fpSequence);
  // An index over a private in-memory database.
  static std::unique_ptr<SQLiteProviderLocalIndex> inMemory(std::int64_t fpSequence);
  ~SQLiteProviderLocalIndex() override = default;
  SQLiteProviderLocalIndex(const SQLiteProviderLocalIndex&) = delete;
  SQLiteProviderLocalIndex& operator=(const SQLiteProviderLocalIndex&) = delete;

  // Closes the connection; every later operation that reaches the database throws
  // ProviderStoreError::sqlite(21, "closed"). The cached values stay readable.
  void close() override { db_.close(); }
  // The store file; nothing for an in-memory index.
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // ProviderLocalIndex
  std::optional<V3Anchor> serverAnchor() const override { return serverAnchor_; }
  std::int64_t fpSequence() const override { return journal_.sequence(); }
  std::int64_t fpFloor() const override { return journal_.floor(); }
  std::optional<ProviderStoredRoots> roots() const override { return cachedRoots_; }
  // Stores the list (JSON, keys sorted) and version; removes the subtree of every previous root
  // no longer listed (tombstones at the server anchor's seq, 0 without one); reports `updated` for
  // each root that is new or differs in any field. Changes of removed roots come first.
  std::vector<ProviderFPChange> setRoots(const std::vector<V3Root>& roots, std::int64_t rootsVersion) override;
  std::optional<ProviderLocalItem> item(const ItemID& itemID) const override;
  // Pages are ordered by sort key, then item identifier (both as bytes); a position excludes its
  // own item even when that item has since moved later in the order. A limit of 0 or below gives
  // an empty page.
  std::vector<ProviderLocalItem> children(const ItemID& folderID, const std::optional<ProviderKeysetPosition>& after,
                                          std::int64_t limit) const override;
  std::vector<ProviderLocalItem> workingSet(const std::optional<ProviderKeysetPosition>& after,
                                            std::int64_t limit) const override;
  ProviderFolderListing listingState(const ItemID& folderID) const override;
  std::int64_t beginListing(const ItemID& folderID) override;
  std::vector<ProviderFPChange> writePage(const V3ListResponse& page, std::int64_t listingGeneration) override;
  std::vector<ProviderFPChange> apply(const V3ChangesResponse& changes) override;
  std::vector<ProviderFPChange> upsertKnown(const std::vector<V3ItemRecord>& records) override;
  std::vector<ProviderFPChange> applyLocalEffect(const V3MutationEffect& effect,
                                                 const std::optional<ItemID>& replacing) override;
  std::vector<ProviderFPChange> removeConfirmedMissing(const std::vector<ItemID>& itemIDs) override;
  std::vector<V3FolderVersionClaim> foldersToRevalidate(std::int64_t limit) const override;
  void markNeedsRevalidation(bool all) override;
  std::vector<ItemID> recordRevalidation(const V3RevalidateResponse& answer, const std::vector<ItemID>& checked) override;
  // The limit is clamped below the top of the int64 range.
  ProviderFPChangePage fpChanges(std::int64_t after, std::int64_t limit) const override;
  void setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) override;
  void updateLocalState(const ItemID& itemID, SyncState syncState,
                        const std::optional<std::string>& cachedContentPath) override;
  std::vector<ItemID> unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const override;

  // ProviderLocalIndexCounting: all item rows, and folders whose listing is partial or complete.
  ProviderStoreCounts counts() const override;

  // ProviderRequestLedger: keeps the 1 000 newest requests by time, ties broken by the greater
  // upper-case UUID text; times in whole milliseconds since 1970, truncated toward zero.
  bool hasProcessedRequest(const Uuid& requestID) const override;
  void markRequestProcessed(const Uuid& requestID, Date processedAt) override;

  // Values an import left in meta. None of the three throws; anything unreadable is nothing.
  std::optional<ProviderLegacySnapshotAnchor> legacySnapshotAnchor() const override;
  std::optional<Bytes> legacySnapshotSyncAnchor() const;
  std::optional<std::string> importState() const;

  // Journal rows kept when it is trimmed; 20 000 after opening; below 1 counts as 1.
  std::int64_t fpRetention() const { return journal_.retention(); }
  void setFPRetention(std::int64_t retention) { journal_.setRetention(retention); }
  // ProviderLocalIndexLocalEdits. appendFPChanges appends in one transaction.
  std::vector<ProviderFPChange> recordLocalEdit(const V3ItemRecord& record, SyncState syncState) override;
  std::vector<ProviderFPChange> appendFPChanges(
      const std::vector<std::pair<ItemID, ProviderFPChange::Kind>>& entries) override;

  // Stored folders and packages the store does not hold (no listing begun, or state unknown), by
  // identifier, strictly after `after`, at most `limit`: the folders the engine has yet to list.
  std::vector<ItemID> unlistedKnownFolders(const std::optional<ItemID>& after, std::int64_t limit) const;

  // --- Building blocks of the writing operations. Those that write expect to run inside write(). ---

  // Runs `body` in a transaction of the connection (a savepoint when nested) under the rule above:
  // the outermost failure reloads the cached values, then rethrows.
  template <class Body>
  std::invoke_result_t<Body&> write(Body&& body);
  // Fills the cached values from the database.
  void reloadCachedState();

  bool itemExists(const ItemID& itemID) const;
  // A row, or the top folder of a cached root (present before any row for it exists).
  bool isPresent(const ItemID& itemID) const;
  // A folder row whose listing state is not unknown; never for none.
  bool isHeld(const std::optional<ItemID>& folderID) const;
  std::optional<std::int64_t> tombstoneSeq(const ItemID& itemID) const;
  std::optional<ProviderStoredItem> loadItem(const ItemID& itemID) const;
  std::optional<ProviderFolderRow> loadFolder(const ItemID& folderID) const;
  void saveFolder(const ItemID& folderID, const ProviderFolderRow& folder);
  void writeItem(const ProviderLocalItem& item, std::optional<std::int64_t> seenGeneration);

  // The acceptance rule on its own.
  static bool accepts(std::int64_t incomingSeq, std::optional<std::int64_t> storedSeq,
                      std::optional<std::int64_t> tombstoneSeq);
  // Writes the server record over `existing` (the stored row, or none), keeping the item's local
  // state and seen generation, stamps it seen under its parent, and returns an `updated` entry
  // unless the stored record was equal in every field. The row is rewritten even when equal.
  std::optional<ProviderFPChange> upsert(const V3ItemRecord& record, const std::optional<ProviderStoredItem>& existing);
  // upsert when the acceptance rule takes the record; nothing otherwise.
  std::optional<ProviderFPChange> upsertIfAccepted(const V3ItemRecord& record);
  // Stamps the item with its parent's listing generation when the parent has a folder row whose
  // state is not unknown.
  void markSeen(const ItemID& itemID, const std::optional<ItemID>& parentID);
  // Removes the item and everything below it by parent links (at most 100 000 levels deep, which
  // also ends a cycle), with their folder rows; raises every collected identifier's tombstone to
  // `tombstone` (one without a row too). Returns one `deleted` entry per removed row, shallowest
  // first, each depth by identifier text. A row with an empty identifier, which the store never
  // writes, is removed without an entry.
  std::vector<ProviderFPChange> removeSubtree(const ItemID& itemID, std::int64_t tombstone);
  ProviderFPChange append(const ItemID& itemID, ProviderFPChange::Kind kind) { return journal_.append(itemID, kind); }

  // Completes the folder's listing when its last page is written and the server anchor has reached
  // the highest page anchor in the same epoch; otherwise leaves it partial.
  void tryComplete(const ItemID& folderID);
  // tryComplete for every folder whose last page is written but which is not complete yet.
  void tryCompleteWaitingFolders();

  // The keyset page behind children and workingSet. `condition` and `index` go into the SQL text,
  // so both are program constants; every value is bound.
  std::vector<ProviderLocalItem> page(std::string_view condition, std::vector<SQLiteValue> values,
                                      const std::optional<ProviderKeysetPosition>& after, std::int64_t limit,
                                      std::string_view index) const;

 private:
  struct InMemory {};
  SQLiteProviderLocalIndex(InMemory, std::int64_t fpSequence);

  void reloadQuietly() noexcept;
  void storeServerAnchor(const V3Anchor& anchor);
  // One change of a change-feed page; appends the entries it produces.
  void applyChange(const V3Change& change, std::vector<ProviderFPChange>& changes);
  // Removes the provisional item's row (without an entry), moves its children and its folder row
  // to the real identifier, and returns the removed row.
  std::optional<ProviderStoredItem> handOverPlaceholder(const ItemID& provisionalID, const ItemID& realID);

  std::optional<std::filesystem::path> path_;
  mutable ProviderSQLiteConnection db_;
  ProviderChangeJournal journal_{db_};
  std::optional<V3Anchor> serverAnchor_;
  std::optional<ProviderStoredRoots> cachedRoots_;
};

template <class Body>
std::invoke_result_t<Body&> SQLiteProviderLocalIndex::write(Body&& body) {
  const bool outermost = db_.transactionDepth() == 0;
  try {
    return db_.transaction(body);
  } catch (...) {
    if (outermost) reloadQuietly();
    throw;
  }
}

}  // namespace kestrova
