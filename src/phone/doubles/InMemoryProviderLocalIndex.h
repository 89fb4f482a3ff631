#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/records/Identifier.h"
#include "phone/store/ProviderLocalIndex.h"

namespace kestrova {

// A complete ProviderLocalIndex kept in memory: the phone's mirror of one computer's tree with the
// rules of the SQLite store (acceptance by seq and tombstone, listing generations and the
// completion gate, revalidation marks, the provider change log with its retention and floor).
//
// Differences from the SQLite store: listing generations count per folder, and a retention of 0
// keeps no change-log entry at all (every append moves the floor to the new sequence).
//
// No lock: callers use one store from one thread at a time. Only writePage, fpChanges and
// updateLocalState ever fail, each leaving the store unchanged.
class InMemoryProviderLocalIndex final : public ProviderLocalIndex {
 public:
  static constexpr std::int64_t defaultFPRetention = 20000;

  explicit InMemoryProviderLocalIndex(std::int64_t fpSequence = 0);

  std::int64_t fpRetention() const { return fpRetention_; }
  // Trims nothing by itself; the next append trims the log to the new length.
  void setFPRetention(std::int64_t retention) { fpRetention_ = retention; }
  std::int64_t knownItemCount() const { return static_cast<std::int64_t>(items_.size()); }

  // ProviderLocalIndex
  std::optional<V3Anchor> serverAnchor() const override { return serverAnchor_; }
  std::int64_t fpSequence() const override { return fpSequence_; }
  std::int64_t fpFloor() const override { return fpFloor_; }
  std::optional<ProviderStoredRoots> roots() const override { return storedRoots_; }
  std::vector<ProviderFPChange> setRoots(const std::vector<V3Root>& roots, std::int64_t rootsVersion) override;
  std::optional<ProviderLocalItem> item(const ItemID& itemID) const override;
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
  ProviderFPChangePage fpChanges(std::int64_t after, std::int64_t limit) const override;
  void setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) override;
  // Throws V3Error notFound (itemID = the item) when no item is stored under it.
  void updateLocalState(const ItemID& itemID, SyncState syncState,
                        const std::optional<std::string>& cachedContentPath) override;
  std::vector<ItemID> unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const override;

  // Removes the item (stored or not) and every stored descendant, breadth-first with each item's
  // children by identifier, raising each one's tombstone to `tombstone` and dropping its listing
  // record. Returns a deleted entry per stored item removed. Looping parent links still end.
  std::vector<ProviderFPChange> removeSubtree(const ItemID& itemID, std::int64_t tombstone);
  // A stored item, or the root item of a stored root.
  bool isPresent(const ItemID& itemID) const;
  std::optional<std::int64_t> tombstoneSeq(const ItemID& itemID) const;
  bool needsRevalidation(const ItemID& folderID) const;
  std::optional<V3FolderVersion> serverVersion(const ItemID& folderID) const;

 private:
  struct Folder {
    std::optional<V3FolderVersion> serverVersion;
    ProviderListingState state = ProviderListingState::listing;
    std::int64_t generation = 0;
    std::optional<V3Cursor> nextCursor;
    std::optional<V3Anchor> maxPageAnchor;
    std::optional<V3FolderVersion> pendingVersion;
    bool lastPageWritten = false;
    bool needsRevalidation = false;
    std::int64_t completedGeneration = 0;
  };

  bool accepts(const V3ItemRecord& record) const;
  bool isHeld(const std::optional<ItemID>& folderID) const;
  ProviderFPChange append(const ItemID& itemID, ProviderFPChange::Kind kind);
  std::optional<ProviderFPChange> upsert(const V3ItemRecord& record);
  std::optional<ProviderFPChange> upsertIfAccepted(const V3ItemRecord& record);
  void markSeen(const ItemID& itemID);
  void raiseTombstone(const ItemID& itemID, std::int64_t seq);
  std::vector<ProviderLocalItem> page(std::vector<ProviderLocalItem> items,
                                      const std::optional<ProviderKeysetPosition>& after, std::int64_t limit) const;
  void tryComplete(const ItemID& folderID);
  void applyChange(const V3Change& change, std::vector<ProviderFPChange>& changes);

  std::unordered_map<ItemID, ProviderLocalItem> items_;
  std::unordered_map<ItemID, std::int64_t> seenGeneration_;
  std::unordered_map<ItemID, Folder> folders_;
  std::unordered_map<ItemID, std::int64_t> tombstones_;
  std::deque<ProviderFPChange> log_;
  std::optional<ProviderStoredRoots> storedRoots_;
  std::optional<V3Anchor> serverAnchor_;
  std::int64_t fpSequence_;
  std::int64_t fpFloor_;
  std::int64_t fpRetention_ = defaultFPRetention;
};

}  // namespace kestrova
