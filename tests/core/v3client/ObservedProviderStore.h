/*
 * Forwards the provider index interface to an SQLite store of its own and notes two things on the
 * way: the entries of each append and the size of each working-set page. The notes sit in memory
 * beside the store, under a mutex, so a test can read them while an engine works on another
 * thread. The other calls leave no trace here. The legacy anchor is a plain public field outside
 * that mutex and has to be set before other threads use the store.
 */
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/store/ProviderLocalIndexClosing.h"
#include "core/store/ProviderLocalIndexLegacyAnchors.h"
#include "core/store/ProviderLocalIndexLocalEdits.h"
#include "core/store/SQLiteProviderLocalIndex.h"

namespace kestrova::v3clienttest {

// An SQLite store (private, in memory) that records each appendFPChanges call and the length of
// each working-set page read, so a test can see how the engine split what it logged and how it
// paged, and offers the legacy anchor the test sets. It does not offer its own counts.
class ObservedProviderStore final : public ProviderLocalIndex,
                                    public ProviderLocalIndexLocalEdits,
                                    public ProviderLocalIndexLegacyAnchors,
                                    public ProviderLocalIndexClosing {
 public:
  // Empty by default, which means that no legacy anchor is offered.
  std::optional<ProviderLegacySnapshotAnchor> legacyAnchor;

  std::optional<ProviderLegacySnapshotAnchor> legacySnapshotAnchor() const override { return legacyAnchor; }

  using Entries = std::vector<std::pair<ItemID, ProviderFPChange::Kind>>;

  // Returns a copy made under the lock, so the test can walk through it while further appends are
  // being recorded. One inner list stands for one call, in the order in which the calls were
  // noted.
  std::vector<Entries> appendCalls() const {
    std::lock_guard lock(lock_);
    return appendCalls_;
  }

  // The length of each working-set page read so far.
  std::vector<std::int64_t> workingSetPageSizes() const {
    std::lock_guard lock(lock_);
    return workingSetPageSizes_;
  }

  std::vector<ProviderFPChange> appendFPChanges(const Entries& entries) override {
    {
      // The inner block releases the lock before the store is called, so a slow write does not
      // hold up a test that reads the records.
      std::lock_guard lock(lock_);
      // Recorded before the write, so a call counts even if the store then throws, and a call with
      // no entries is noted as an empty list.
      appendCalls_.push_back(entries);
    }
    return inner_->appendFPChanges(entries);
  }
  // Changes made this way do not appear in appendCalls, which holds direct appendFPChanges calls
  // only.
  std::vector<ProviderFPChange> recordLocalEdit(const V3ItemRecord& record, SyncState syncState) override {
    return inner_->recordLocalEdit(record, syncState);
  }
  // Closes only the SQLite store. The recorded calls and page sizes can still be read afterwards.
  void close() override { inner_->close(); }

  std::optional<V3Anchor> serverAnchor() const override { return inner_->serverAnchor(); }
  std::int64_t fpSequence() const override { return inner_->fpSequence(); }
  std::int64_t fpFloor() const override { return inner_->fpFloor(); }
  std::optional<ProviderStoredRoots> roots() const override { return inner_->roots(); }
  std::vector<ProviderFPChange> setRoots(const std::vector<V3Root>& roots, std::int64_t version) override {
    return inner_->setRoots(roots, version);
  }
  std::optional<ProviderLocalItem> item(const ItemID& itemID) const override { return inner_->item(itemID); }
  std::vector<ProviderLocalItem> children(const ItemID& folderID, const std::optional<ProviderKeysetPosition>& after,
                                          std::int64_t limit) const override {
    return inner_->children(folderID, after, limit);
  }
  std::vector<ProviderLocalItem> workingSet(const std::optional<ProviderKeysetPosition>& after,
                                            std::int64_t limit) const override {
    // The page is read first, so a read that throws leaves no size behind, and the lock is not
    // held during the query.
    auto page = inner_->workingSet(after, limit);
    std::lock_guard lock(lock_);
    // Notes the number of items returned, not the limit asked for. Five items read in pages of
    // two, for example, give 2, 2 and 1, and an empty page gives 0.
    workingSetPageSizes_.push_back(static_cast<std::int64_t>(page.size()));
    return page;
  }
  ProviderFolderListing listingState(const ItemID& folderID) const override { return inner_->listingState(folderID); }
  std::int64_t beginListing(const ItemID& folderID) override { return inner_->beginListing(folderID); }
  std::vector<ProviderFPChange> writePage(const V3ListResponse& page, std::int64_t generation) override {
    return inner_->writePage(page, generation);
  }
  std::vector<ProviderFPChange> apply(const V3ChangesResponse& changes) override { return inner_->apply(changes); }
  std::vector<ProviderFPChange> upsertKnown(const std::vector<V3ItemRecord>& records) override {
    return inner_->upsertKnown(records);
  }
  std::vector<ProviderFPChange> applyLocalEffect(const V3MutationEffect& effect,
                                                 const std::optional<ItemID>& replacing) override {
    return inner_->applyLocalEffect(effect, replacing);
  }
  std::vector<ProviderFPChange> removeConfirmedMissing(const std::vector<ItemID>& itemIDs) override {
    return inner_->removeConfirmedMissing(itemIDs);
  }
  std::vector<V3FolderVersionClaim> foldersToRevalidate(std::int64_t limit) const override {
    return inner_->foldersToRevalidate(limit);
  }
  void markNeedsRevalidation(bool all) override { inner_->markNeedsRevalidation(all); }
  std::vector<ItemID> recordRevalidation(const V3RevalidateResponse& answer, const std::vector<ItemID>& checked) override {
    return inner_->recordRevalidation(answer, checked);
  }
  // Entries appended through appendFPChanges are read back from the SQLite store, not from the
  // recorded calls.
  ProviderFPChangePage fpChanges(std::int64_t after, std::int64_t limit) const override {
    return inner_->fpChanges(after, limit);
  }
  void setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) override {
    inner_->setMaterialized(itemIDs, materialized);
  }
  void updateLocalState(const ItemID& itemID, SyncState syncState,
                        const std::optional<std::string>& cachedContentPath) override {
    inner_->updateLocalState(itemID, syncState, cachedContentPath);
  }
  std::vector<ItemID> unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const override {
    return inner_->unconfirmedChildren(folderID, limit);
  }

 private:
  // Each instance creates its own in-memory store and is its only owner, so two observed stores
  // never share data.
  std::unique_ptr<SQLiteProviderLocalIndex> inner_ = SQLiteProviderLocalIndex::inMemory(0);
  // Guards the two record lists and nothing else. It is mutable because const methods have to lock
  // it too.
  mutable std::mutex lock_;
  std::vector<Entries> appendCalls_;
  // Mutable because workingSet is const yet adds to it; appendCalls_ is changed only by a
  // non-const method.
  mutable std::vector<std::int64_t> workingSetPageSizes_;
};

}  // namespace kestrova::v3clienttest
