/*
 * Forwards the provider index interface to a wrapped store and puts two replaceable functions in
 * the way. counts() is answered by its hook alone, while foldersToRevalidate first asks the
 * wrapped store and then lets its hook change the answer. All stored data stays in the wrapped
 * store, so writes made here are visible through inner() and the other way round. The hooks are
 * read without a lock, so a test has to set them before another thread uses the store.
 */
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/store/ProviderLocalIndex.h"
#include "core/store/ProviderLocalIndexCounting.h"

namespace kestrova::v3clienttest {

// A store that passes every call to the store it wraps (in-memory or SQLite) but lets a test stand
// in for two of them: its own counts, which it always offers (failing unless the test says
// otherwise), and the folders it offers for revalidation.
class HookedProviderStore final : public ProviderLocalIndex, public ProviderLocalIndexCounting {
 public:
  // inner must not be null, because the forwarding methods use it without a check. Ownership is
  // shared, so the test can keep its own pointer to the same store.
  explicit HookedProviderStore(std::shared_ptr<ProviderLocalIndex> inner) : inner_(std::move(inner)) {}

  // Throws until a test assigns another function, so code that asks for counts meets a failure by
  // default. The wrapped store is never asked, even if it could count.
  std::function<ProviderStoreCounts()> countsHook = []() -> ProviderStoreCounts {
    throw std::runtime_error("counts unavailable");
  };
  // Given the limit and what the wrapped store would offer; nothing set: the wrapped store's answer.
  std::function<std::vector<V3FolderVersionClaim>(std::int64_t limit, std::vector<V3FolderVersionClaim> offered)>
      foldersToRevalidateHook;

  // Reaches the wrapped store past the hooks, for instance to see what it would really offer. The
  // reference does not keep the store alive.
  ProviderLocalIndex& inner() const { return *inner_; }

  // Runs the hook on every call and keeps no result, so a hook can fail once and answer the next
  // time.
  ProviderStoreCounts counts() const override { return countsHook(); }
  std::vector<V3FolderVersionClaim> foldersToRevalidate(std::int64_t limit) const override {
    // The wrapped store is read even when a hook is set, because the hook receives its answer. If
    // this read throws, the hook does not run.
    auto offered = inner_->foldersToRevalidate(limit);
    // The hook's result is returned as it is: it may hold more folders than limit, or folders the
    // wrapped store does not know. offered is moved only in the branch that calls the hook, so the
    // other branch still returns it whole.
    return foldersToRevalidateHook ? foldersToRevalidateHook(limit, std::move(offered)) : offered;
  }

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
    return inner_->workingSet(after, limit);
  }
  ProviderFolderListing listingState(const ItemID& folderID) const override { return inner_->listingState(folderID); }
  // The number comes from the wrapped store, as this class keeps no listing state of its own.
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
  void markNeedsRevalidation(bool all) override { inner_->markNeedsRevalidation(all); }
  // This is not hooked: the answer goes to the wrapped store even when the checked folders came
  // from foldersToRevalidateHook.
  std::vector<ItemID> recordRevalidation(const V3RevalidateResponse& answer, const std::vector<ItemID>& checked) override {
    return inner_->recordRevalidation(answer, checked);
  }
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
  // Set once in the constructor and never replaced, so a reference from inner() stays valid at
  // least as long as this object.
  std::shared_ptr<ProviderLocalIndex> inner_;
};

}  // namespace kestrova::v3clienttest
