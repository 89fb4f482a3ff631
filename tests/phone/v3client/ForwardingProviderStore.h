/*
 * Hands store calls on to another store without adding state, caching or locking, so a derived
 * class changes behaviour just where it overrides. The target is asked for through the virtual
 * forwardedStore() at the time of the call and is not held here. Calls are therefore valid only
 * once the derived object is constructed, because its pointer to the wrapped store is set after
 * this base. Arguments, results and exceptions pass through unchanged.
 */
#pragma once

#include "phone/store/ProviderLocalIndex.h"

namespace kestrova::v3clienttest {

// Passes every ProviderLocalIndex call to the store forwardedStore() names, so a test store derives
// from it and overrides only the calls it watches or stands in for.
class ForwardingProviderStore : public ProviderLocalIndex {
 public:
  // forwardedStore() is const yet returns a mutable reference, so the reading methods and the
  // writing ones below share one accessor.
  std::optional<V3Anchor> serverAnchor() const override { return forwardedStore().serverAnchor(); }
  std::int64_t fpSequence() const override { return forwardedStore().fpSequence(); }
  std::int64_t fpFloor() const override { return forwardedStore().fpFloor(); }
  std::optional<ProviderStoredRoots> roots() const override { return forwardedStore().roots(); }
  std::vector<ProviderFPChange> setRoots(const std::vector<V3Root>& roots, std::int64_t version) override {
    return forwardedStore().setRoots(roots, version);
  }
  std::optional<ProviderLocalItem> item(const ItemID& itemID) const override { return forwardedStore().item(itemID); }
  std::vector<ProviderLocalItem> children(const ItemID& folderID, const std::optional<ProviderKeysetPosition>& after,
                                          std::int64_t limit) const override {
    return forwardedStore().children(folderID, after, limit);
  }
  // An override of this sees calls made on the wrapper, but not calls the wrapped store makes on
  // itself.
  std::vector<ProviderLocalItem> workingSet(const std::optional<ProviderKeysetPosition>& after,
                                            std::int64_t limit) const override {
    return forwardedStore().workingSet(after, limit);
  }
  ProviderFolderListing listingState(const ItemID& folderID) const override {
    return forwardedStore().listingState(folderID);
  }
  // The number returned comes from the wrapped store, and writePage() passes its `generation` on
  // to that same store, so judging a stale one is left to it.
  std::int64_t beginListing(const ItemID& folderID) override { return forwardedStore().beginListing(folderID); }
  std::vector<ProviderFPChange> writePage(const V3ListResponse& page, std::int64_t generation) override {
    return forwardedStore().writePage(page, generation);
  }
  std::vector<ProviderFPChange> apply(const V3ChangesResponse& changes) override {
    return forwardedStore().apply(changes);
  }
  std::vector<ProviderFPChange> upsertKnown(const std::vector<V3ItemRecord>& records) override {
    return forwardedStore().upsertKnown(records);
  }
  std::vector<ProviderFPChange> applyLocalEffect(const V3MutationEffect& effect,
                                                 const std::optional<ItemID>& replacing) override {
    return forwardedStore().applyLocalEffect(effect, replacing);
  }
  std::vector<ProviderFPChange> removeConfirmedMissing(const std::vector<ItemID>& itemIDs) override {
    return forwardedStore().removeConfirmedMissing(itemIDs);
  }
  // An override that still wants the stored answer has to ask the wrapped store itself, as
  // HookedProviderStore does before calling its hook.
  std::vector<V3FolderVersionClaim> foldersToRevalidate(std::int64_t limit) const override {
    return forwardedStore().foldersToRevalidate(limit);
  }
  void markNeedsRevalidation(bool all) override { forwardedStore().markNeedsRevalidation(all); }
  std::vector<ItemID> recordRevalidation(const V3RevalidateResponse& answer, const std::vector<ItemID>& checked) override {
    return forwardedStore().recordRevalidation(answer, checked);
  }
  ProviderFPChangePage fpChanges(std::int64_t after, std::int64_t limit) const override {
    return forwardedStore().fpChanges(after, limit);
  }
  void setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) override {
    forwardedStore().setMaterialized(itemIDs, materialized);
  }
  void updateLocalState(const ItemID& itemID, SyncState syncState,
                        const std::optional<std::string>& cachedContentPath) override {
    forwardedStore().updateLocalState(itemID, syncState, cachedContentPath);
  }
  // A virtual method later added to ProviderLocalIndex needs a forward here as well: if the
  // interface gives it a default body, that default would run instead of the wrapped store's
  // version.
  std::vector<ItemID> unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const override {
    return forwardedStore().unconfirmedChildren(folderID, limit);
  }

 protected:
  // The wrapped store; it must live as long as this one.
  virtual ProviderLocalIndex& forwardedStore() const = 0;
};

}  // namespace kestrova::v3clienttest
