/*
 * Shows that the provider index checks notice a broken store. SabotagedStore passes its calls to a
 * sound in-memory store and bends the result in listingState or writePage, depending on the one
 * Fault it was built with. The test runs the whole suite once per fault and looks for the failure
 * that fault must cause. A last run with Fault::none must give no failures, which shows that the
 * wrapper alone breaks no rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3ProviderLocalIndexBehaviorSuite.h"

namespace kestrova {
namespace v3_provider_local_index_behavior_sabotage_test {

// One broken rule, planted in front of a sound in-memory store.
enum class Fault { none, completeWithoutAnchorGate, generationIgnored, unconfirmedDeletedAtOnce };

// Behaves like the inner store except at the points that test fault_. A new method of
// ProviderLocalIndex has to be forwarded here too, or the run without a fault would no longer
// stand for the sound store.
class SabotagedStore final : public ProviderLocalIndex {
 public:
  explicit SabotagedStore(Fault fault) : fault_(fault) {}

  std::optional<V3Anchor> serverAnchor() const override { return inner_.serverAnchor(); }
  std::int64_t fpSequence() const override { return inner_.fpSequence(); }
  std::int64_t fpFloor() const override { return inner_.fpFloor(); }
  std::optional<ProviderStoredRoots> roots() const override { return inner_.roots(); }
  std::vector<ProviderFPChange> setRoots(const std::vector<V3Root>& roots, std::int64_t version) override {
    return inner_.setRoots(roots, version);
  }
  std::optional<ProviderLocalItem> item(const ItemID& itemID) const override { return inner_.item(itemID); }
  std::vector<ProviderLocalItem> children(const ItemID& folderID, const std::optional<ProviderKeysetPosition>& after,
                                          std::int64_t limit) const override {
    return inner_.children(folderID, after, limit);
  }
  std::vector<ProviderLocalItem> workingSet(const std::optional<ProviderKeysetPosition>& after,
                                            std::int64_t limit) const override {
    return inner_.workingSet(after, limit);
  }
  ProviderFolderListing listingState(const ItemID& folderID) const override {
    // Works on a returned copy: only the reported state is changed below, while the inner store
    // still holds the listing as partial. States other than partial are reported as they are.
    auto listing = inner_.listingState(folderID);
    // Complete as soon as the last page is written, whatever the feed's anchor.
    if (fault_ == Fault::completeWithoutAnchorGate && lastPageWritten_.contains(folderID.rawValue()) &&
        listing.state == ProviderListingState::partial) {
      listing.state = ProviderListingState::complete;
    }
    return listing;
  }
  std::int64_t beginListing(const ItemID& folderID) override {
    // A new listing starts over. If the old mark stayed, the fault would report a re-list as
    // complete before its own last page had been written.
    lastPageWritten_.erase(folderID.rawValue());
    return inner_.beginListing(folderID);
  }
  std::vector<ProviderFPChange> writePage(const V3ListResponse& page, std::int64_t generation) override {
    // Swaps the caller's generation for the current one, so the inner store cannot tell a late
    // page from a fresh one: a page sent with 1 while the listing is at 2 goes in as 2.
    if (fault_ == Fault::generationIgnored) generation = inner_.listingState(page.folder.itemID).generation;
    // Written before the mark is set, so a page the inner store refuses by throwing is not
    // remembered as the last one.
    auto changes = inner_.writePage(page, generation);
    // A page without nextCursor is the last of its listing. The mark is kept under every fault but
    // read only for completeWithoutAnchorGate.
    if (!page.nextCursor) lastPageWritten_.insert(page.folder.itemID.rawValue());
    // Children the re-list no longer shows go at once, before anyone confirmed them gone.
    if (fault_ == Fault::unconfirmedDeletedAtOnce && !page.nextCursor) {
      // Runs after the last page, because only then does the store know which children the re-list
      // left out. It takes up to 1000 of them and reports them as confirmed missing, although
      // nobody asked the server.
      inner_.removeConfirmedMissing(inner_.unconfirmedChildren(page.folder.itemID, 1000));
    }
    return changes;
  }
  std::vector<ProviderFPChange> apply(const V3ChangesResponse& changes) override { return inner_.apply(changes); }
  std::vector<ProviderFPChange> upsertKnown(const std::vector<V3ItemRecord>& records) override {
    return inner_.upsertKnown(records);
  }
  std::vector<ProviderFPChange> applyLocalEffect(const V3MutationEffect& effect,
                                                 const std::optional<ItemID>& replacing) override {
    return inner_.applyLocalEffect(effect, replacing);
  }
  std::vector<ProviderFPChange> removeConfirmedMissing(const std::vector<ItemID>& itemIDs) override {
    return inner_.removeConfirmedMissing(itemIDs);
  }
  std::vector<V3FolderVersionClaim> foldersToRevalidate(std::int64_t limit) const override {
    return inner_.foldersToRevalidate(limit);
  }
  void markNeedsRevalidation(bool all) override { inner_.markNeedsRevalidation(all); }
  std::vector<ItemID> recordRevalidation(const V3RevalidateResponse& answer, const std::vector<ItemID>& checked) override {
    return inner_.recordRevalidation(answer, checked);
  }
  ProviderFPChangePage fpChanges(std::int64_t after, std::int64_t limit) const override {
    return inner_.fpChanges(after, limit);
  }
  void setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) override {
    inner_.setMaterialized(itemIDs, materialized);
  }
  void updateLocalState(const ItemID& itemID, SyncState syncState,
                        const std::optional<std::string>& cachedContentPath) override {
    inner_.updateLocalState(itemID, syncState, cachedContentPath);
  }
  std::vector<ItemID> unconfirmedChildren(const ItemID& folderID, std::int64_t limit) const override {
    return inner_.unconfirmedChildren(folderID, limit);
  }

 private:
  InMemoryProviderLocalIndex inner_;
  Fault fault_;
  // Raw IDs of folders whose last page has been written since their latest beginListing.
  std::set<std::string> lastPageWritten_;
};

TEST(V3ProviderLocalIndexBehaviorSabotage, EachPlantedFaultFailsItsCheckWithItsMessage) {
  struct Case {
    Fault fault;
    V3BehaviorFailure expected;
  };
  // V3BehaviorFailure takes the message first and the check's name second. Both have to match the
  // suite exactly, so renaming a check or rewording its message means changing this table.
  const Case cases[] = {
      {Fault::completeWithoutAnchorGate, V3BehaviorFailure("complete before the anchor reached pageAnchor",
                                                           "completeOnlyAfterAnchorReachesPageAnchor")},
      {Fault::generationIgnored,
       V3BehaviorFailure("stale listing generation accepted", "pageMismatchAndStaleListingRefused")},
      {Fault::unconfirmedDeletedAtOnce,
       V3BehaviorFailure("missing-from-relist: []", "resetRevalidateAndMissingIsNotDeleted")},
  };
  for (const auto& c : cases) {
    // The factory makes a new store on every call, all with the same fault.
    const auto failures = V3ProviderLocalIndexBehaviorSuite::run([&] { return std::make_shared<SabotagedStore>(c.fault); });
    // Searches the list instead of comparing it whole, because one broken rule may fail further
    // checks as well.
    EXPECT_NE(std::find(failures.begin(), failures.end(), c.expected), failures.end()) << c.expected.description();
  }
  // Compared with an empty list: without a fault, not a single check may fail.
  EXPECT_EQ(V3ProviderLocalIndexBehaviorSuite::run([] { return std::make_shared<SabotagedStore>(Fault::none); }),
            std::vector<V3BehaviorFailure>{});
}

}  // namespace v3_provider_local_index_behavior_sabotage_test
}  // namespace kestrova
