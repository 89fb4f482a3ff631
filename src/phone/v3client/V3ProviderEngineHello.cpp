/*
 * Greets the agent, stores the roots it answers with, and logs for the host which items changed
 * place because of them. A lone root is flattened: its children stand at the top and it is no item
 * itself, so going from one root to several, or back, moves items without any change on the agent.
 * With two or more roots, their own records are fetched as well. The counts returned are
 * change-log entries appended, which callers add up. Store reads that fail count as nothing
 * stored.
 */
#include <unordered_set>

#include "phone/store/ProviderLocalIndexLocalEdits.h"
#include "core/v3/V3SortKey.h"
#include "phone/v3client/V3ProviderEngine.h"

namespace kestrova {
namespace {

constexpr std::int64_t childPageSize = 500;
constexpr std::int64_t rootRecordsPerRequest = 200;

std::int64_t count(const std::vector<ProviderFPChange>& entries) { return static_cast<std::int64_t>(entries.size()); }

std::optional<ItemID> singleRoot(const std::vector<V3Root>& roots) {
  if (roots.size() != 1) return std::nullopt;
  return roots.front().rootItemID;
}

}  // namespace

// Without force this sends nothing and returns 0 once the store has both roots and an anchor. With
// force the request always goes out, as pullChanges needs when the roots version moved or the feed
// was reset.
std::int64_t V3ProviderEngine::ensureHello(bool force, std::stop_token stop) {
  if (!force) {
    const bool known = withStore([](ProviderLocalIndex& store) {
      return readRoots(store).has_value() && store.serverAnchor().has_value();
    });
    if (known) return 0;
  }
  const V3HelloResponse answer = network([this](std::stop_token exchange) { return client_.hello(exchange); }, stop);
  // Reached only when hello returned, so a failed request leaves the repair and too-old marks as
  // they were.
  withState([&] {
    originIndex_ = answer.index;
    limits_ = answer.limits;
    originTooOld_ = false;
    needsRepair_ = false;
  });
  const std::int64_t appended = withStore([&](ProviderLocalIndex& store) {
    // Has to be read before setRoots replaces the stored roots, or there would be nothing to
    // compare the answer with.
    const std::optional<std::vector<V3Root>> previous = readRoots(store);
    std::int64_t entries = count(store.setRoots(answer.roots, answer.rootsVersion));
    // A stored anchor is kept, because taking the newer one would skip the changes between the
    // two. Only a store without an anchor gets the answer's, carried in by an empty batch.
    if (!store.serverAnchor()) {
      entries += count(store.apply(V3ChangesResponse{.changes = {},
                                                     .anchor = answer.anchor,
                                                     .moreComing = false,
                                                     .reset = false,
                                                     .rootsVersion = answer.rootsVersion}));
    }
    if (previous) entries += reportFlatteningChange(*previous, answer.roots, store);
    return entries;
  });
  if (answer.roots.size() < 2) return appended;
  return appended + fetchMissingRootRecords(stop);
}

std::int64_t V3ProviderEngine::reportFlatteningChange(const std::vector<V3Root>& from, const std::vector<V3Root>& to,
                                                      ProviderLocalIndex& store) {
  const std::optional<ItemID> oldFlattened = singleRoot(from);
  const std::optional<ItemID> newFlattened = singleRoot(to);
  // Also true when both sides have several roots, since both are then nullopt: no root was
  // flattened before or after.
  if (oldFlattened == newFlattened) return 0;
  auto* edits = dynamic_cast<ProviderLocalIndexLocalEdits*>(&store);
  if (edits == nullptr) {
    // The moved items cannot be logged: make the host enumerate everything anew instead.
    const std::int64_t sequence = store.fpSequence();
    // Raised to the present sequence, which anchorsExpireBelow() then hands out.
    withState([&] { anchorsExpireBelow_ = sequence; });
    return 0;
  }
  std::unordered_set<ItemID> newRootSet;
  for (const V3Root& root : to) newRootSet.insert(root.rootItemID);
  using Kind = ProviderFPChange::Kind;
  std::int64_t appended = 0;
  // The former top container is now an item at the top; the new one is no item any more.
  if (oldFlattened && newRootSet.contains(*oldFlattened) && holdsItem(store, *oldFlattened)) {
    // For example, going from {A} to {A, B} logs A as updated here and A's children as updated in
    // the loop below.
    appended += count(edits->appendFPChanges({{*oldFlattened, Kind::updated}}));
  }
  if (newFlattened && holdsItem(store, *newFlattened)) {
    // Going from {A, B} to {A} logs A as deleted, though its children stay and are logged as
    // updated below.
    appended += count(edits->appendFPChanges({{*newFlattened, Kind::deleted}}));
  }
  // Their children now have another parent in the host's view.
  for (const std::optional<ItemID>& root : {oldFlattened, newFlattened}) {
    // A root that left the set is skipped. From {A} to {B}, only B's children are logged here.
    if (!root || !newRootSet.contains(*root)) continue;
    std::optional<ProviderKeysetPosition> after;
    for (;;) {
      const std::vector<ProviderLocalItem> page = store.children(*root, after, childPageSize);
      std::vector<std::pair<ItemID, Kind>> moved;
      for (const ProviderLocalItem& child : page) moved.emplace_back(child.record.itemID, Kind::updated);
      if (!moved.empty()) appended += count(edits->appendFPChanges(moved));
      // A page that is not full is the last one. With exactly 500 children a second, empty page is
      // read, logs nothing and ends the loop, so page.back() is only reached with a full page.
      if (static_cast<std::int64_t>(page.size()) != childPageSize) break;
      const V3ItemRecord& last = page.back().record;
      // The next page starts after this sort key and identifier; the identifier separates children
      // whose sort keys are equal.
      after = ProviderKeysetPosition{V3SortKey::make(last.name, last.kind), last.itemID};
    }
  }
  return appended;
}

std::int64_t V3ProviderEngine::fetchMissingRootRecords(std::stop_token stop) {
  // Runs after setRoots, so it checks the new roots. The identifiers are collected first and the
  // request is made outside the store callback.
  const std::vector<ItemID> missing = withStore([](ProviderLocalIndex& store) {
    std::vector<ItemID> lacking;
    for (const V3Root& root : readRoots(store).value_or(std::vector<V3Root>{})) {
      if (!holdsItem(store, root.rootItemID)) lacking.push_back(root.rootItemID);
    }
    return lacking;
  });
  if (missing.empty()) return 0;
  const V3ItemsResponse answer = network(
      [&](std::stop_token exchange) { return client_.items(missing, false, rootRecordsPerRequest, exchange); }, stop);
  return withStore([&](ProviderLocalIndex& store) { return count(store.upsertKnown(answer.items)); });
}

// A store that throws is treated like one without roots, which makes ensureHello ask the agent
// again instead of failing.
std::optional<std::vector<V3Root>> V3ProviderEngine::readRoots(const ProviderLocalIndex& store) {
  try {
    if (auto stored = store.roots()) return std::move(stored->roots);
  } catch (...) {
  }
  return std::nullopt;
}

// A failed read counts as not held, so the item is fetched or left out of the log.
bool V3ProviderEngine::holdsItem(const ProviderLocalIndex& store, const ItemID& itemID) {
  try {
    return store.item(itemID).has_value();
  } catch (...) {
    return false;
  }
}

// Gives nullopt both when no roots are stored and when there are several.
std::optional<ItemID> V3ProviderEngine::flattenedRootID() {
  return withStore([](ProviderLocalIndex& store) {
    const auto roots = readRoots(store);
    return roots ? singleRoot(*roots) : std::nullopt;
  });
}

std::vector<V3Root> V3ProviderEngine::currentRoots() {
  return withStore([](ProviderLocalIndex& store) { return readRoots(store).value_or(std::vector<V3Root>{}); });
}

std::optional<V3IndexStatus> V3ProviderEngine::originIndex() const {
  return withState([this] { return originIndex_; });
}

std::optional<std::int64_t> V3ProviderEngine::anchorsExpireBelow() const {
  return withState([this] { return anchorsExpireBelow_; });
}

}  // namespace kestrova
