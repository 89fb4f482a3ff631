/*
 * Builds the status that the engine publishes and passes local state changes to the store. Item
 * counts come from the store itself if it can count, else from a cached walk over the working set.
 * Details that cannot be read are left out or undercounted instead of failing the whole status.
 */
#include "core/v3/V3SortKey.h"
#include "phone/v3client/V3ProviderEngine.h"

namespace kestrova {
namespace {

constexpr std::int64_t walkPageSize = 1000;

}  // namespace

ProviderStatus V3ProviderEngine::status() {
  // Counts and anchor are fetched before withState is entered below; currentCounts enters
  // withState itself for its cache.
  const ProviderStoreCounts counts = currentCounts();
  const std::optional<std::string> serverAnchor = withStore([](ProviderLocalIndex& store) -> std::optional<std::string> {
    try {
      if (const auto anchor = store.serverAnchor()) return anchor->epoch + ":" + std::to_string(anchor->seq);
    } catch (...) {
      // The status is still worth publishing without it.
    }
    return std::nullopt;
  });
  return withState([&] {
    ProviderStatus result;
    result.updatedAt = clock_.now();
    result.lastPullAt = lastPullAt_;
    result.lastPullError = lastPullError_;
    result.serverAnchor = serverAnchor;
    result.knownItemCount = counts.knownItems;
    result.listedFolderCount = counts.listedFolders;
    if (routeKind_) {
      try {
        result.routeKind = routeKind_();
      } catch (...) {
        // Left out, like a route the host cannot describe.
      }
    }
    result.originIndex = originIndex_;
    result.completedRequestIDs = completedRequestIDs_;
    result.needsRepair = needsRepair_;
    return result;
  });
}

ProviderStoreCounts V3ProviderEngine::currentCounts() {
  // An empty result means the store cannot count or failed to, and sends the call on to the cache
  // and the walk.
  const auto ownCounts = withStore([](ProviderLocalIndex& store) -> std::optional<ProviderStoreCounts> {
    const auto* counting = dynamic_cast<const ProviderLocalIndexCounting*>(&store);
    if (counting == nullptr) return std::nullopt;
    try {
      return counting->counts();
    } catch (...) {
      return std::nullopt;  // the walk below still gives an answer
    }
  });
  if (ownCounts) return *ownCounts;

  const auto interval = std::chrono::duration<double>(configuration_.countRefreshInterval);
  const auto cached = withState([&]() -> std::optional<ProviderStoreCounts> {
    // With an interval of 30 seconds, a walk finished at 100 serves a call at 129, while one at
    // 130 walks again.
    if (cachedCounts_ && clock_.monotonicNow() - cachedCounts_->at < interval) return cachedCounts_->value;
    return std::nullopt;
  });
  if (cached) return *cached;

  const ProviderStoreCounts walked = withStore([](ProviderLocalIndex& store) { return walkCounts(store); });
  // Stamped after the walk, so a slow walk does not use up its own interval.
  withState([&] { cachedCounts_ = CachedCounts{walked, clock_.monotonicNow()}; });
  return walked;
}

// Pages through the whole working set. If a page cannot be read, the counts gathered up to there
// are returned.
ProviderStoreCounts V3ProviderEngine::walkCounts(const ProviderLocalIndex& store) {
  ProviderStoreCounts counts;
  std::optional<ProviderKeysetPosition> after;
  while (true) {
    std::vector<ProviderLocalItem> page;
    try {
      page = store.workingSet(after, walkPageSize);
    } catch (...) {
      return counts;
    }
    counts.knownItems += static_cast<std::int64_t>(page.size());
    for (const auto& entry : page) {
      // Packages are checked for a listing just like folders.
      if (entry.record.kind == V3ItemKind::file) continue;
      try {
        if (store.listingState(entry.record.itemID).state != ProviderListingState::unknown) ++counts.listedFolders;
      } catch (...) {
        // A folder whose state cannot be read is not counted as listed.
      }
    }
    // With 2300 items the pages hold 1000, 1000 and 300, and the last ends the walk. With exactly
    // 2000, a third, empty page ends it. Past this line the page is full, so back() has an
    // element.
    if (static_cast<std::int64_t>(page.size()) != walkPageSize) return counts;
    const auto& last = page.back().record;
    after = ProviderKeysetPosition{V3SortKey::make(last.name, last.kind), last.itemID};
  }
}

void V3ProviderEngine::setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) {
  if (itemIDs.empty()) return;
  withStore([&](ProviderLocalIndex& store) { store.setMaterialized(itemIDs, materialized); });
}

void V3ProviderEngine::updateLocalState(const ItemID& itemID, SyncState syncState,
                                        const std::optional<std::string>& cachedContentPath) {
  withStore([&](ProviderLocalIndex& store) { store.updateLocalState(itemID, syncState, cachedContentPath); });
}

}  // namespace kestrova
