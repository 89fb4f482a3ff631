#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "phone/doubles/InMemoryAgentItemIndex.h"
#include "phone/doubles/V3BehaviorCheck.h"
#include "phone/store/ProviderLocalIndex.h"

namespace kestrova {

// The rules every ProviderLocalIndex keeps while it mirrors an agent's index, as named checks. Each
// check makes a fresh store, pairs it with a fresh in-memory origin, changes the origin, feeds the
// store the origin's pages and change batches as a client would, and compares the two; the first
// broken rule throws a V3BehaviorFailure. Errors of the store or the origin pass up unchanged.
class V3ProviderLocalIndexBehaviorSuite {
 public:
  using StoreFactory = std::function<std::shared_ptr<ProviderLocalIndex>()>;

  // The change that races a two-page listing of a folder, and the point of the listing it hits.
  enum class RaceOp { create, deleteItem, moveIn, moveOut, rename };
  enum class RacePoint { before, duringFirst, between, duringSecond, after };
  static constexpr RaceOp allRaceOps[] = {RaceOp::create, RaceOp::deleteItem, RaceOp::moveIn, RaceOp::moveOut,
                                          RaceOp::rename};
  static constexpr RacePoint allRacePoints[] = {RacePoint::before, RacePoint::duringFirst, RacePoint::between,
                                                RacePoint::duringSecond, RacePoint::after};
  // The names in check names: "create", "delete", "moveIn", "moveOut", "rename"; the points as spelled.
  static std::string_view rawValue(RaceOp op);
  static std::string_view rawValue(RacePoint point);

  // One store (held by reference) and the origin it mirrors, for one run of one check.
  class Harness {
   public:
    // Stores the origin's roots and an empty batch at the hello anchor; "empty batch must store
    // the hello anchor" when the store then reports another anchor. The default origin: a random
    // epoch, one root "Documents", the default name rules, burst threshold 256.
    explicit Harness(ProviderLocalIndex& store, std::shared_ptr<InMemoryAgentItemIndex> origin = nullptr);

    InMemoryAgentItemIndex& origin() const { return *origin_; }
    ProviderLocalIndex& store() const { return store_; }
    const ItemID& root() const { return root_; }

    // Catches the store up with the origin's change feed from the store's own anchor; every change
    // the store reported, in order. "no anchor" when the store holds none.
    std::vector<ProviderFPChange> pull();
    // The store's children of `folder`, paged by 4: identifier to name. "children paging repeated
    // an item" when a page repeats one.
    std::map<std::string, std::string> localChildren(const ItemID& folder) const;
    // The origin's children of `folder`, every page: identifier to name.
    std::map<std::string, std::string> originChildren(const ItemID& folder) const;
    // beginListing, then every page of the origin written with that generation.
    void listFully(const ItemID& folder);
    // One origin batch of one op; the op's item (the new one for a create).
    ItemID change(const V3OriginOp& op);

   private:
    ProviderLocalIndex& store_;
    std::shared_ptr<InMemoryAgentItemIndex> origin_;
    ItemID root_;
  };

  static std::vector<V3BehaviorCheck> checks(const StoreFactory& makeStore);
  static std::vector<V3BehaviorFailure> run(const StoreFactory& makeStore);

  // The origin's current record of `itemID`; "origin lost <id>" when it has none.
  static V3ItemRecord record(Harness& harness, const ItemID& itemID);

  static void reviewRace(ProviderLocalIndex& store);
  static void unheldDropped(ProviderLocalIndex& store);
  static void seqWins(ProviderLocalIndex& store);
  static void folderDelete(ProviderLocalIndex& store);
  static void pageRefusals(ProviderLocalIndex& store);
  static void completeGate(ProviderLocalIndex& store);
  static void resetFlow(ProviderLocalIndex& store);
  static void folderChanged(ProviderLocalIndex& store);
  static void effectSteps(ProviderLocalIndex& store);
  static void provisional(ProviderLocalIndex& store);
  static void keysetPaging(ProviderLocalIndex& store);
  static void fpLog(ProviderLocalIndex& store);
  static void moveOut(ProviderLocalIndex& store);
  static void rootsFlow(ProviderLocalIndex& store);
  static void localState(ProviderLocalIndex& store);
  // The store must end with the folder's true children and the listing complete, whichever point
  // of the listing the change reaches it at.
  static void race(ProviderLocalIndex& store, RaceOp op, RacePoint point);
};

}  // namespace kestrova
