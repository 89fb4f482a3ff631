/*
 * Answers what changed since a given sync anchor. Raw anchor bytes are resolved to a sequence
 * number, in the current format or by matching the store's legacy anchor; a page of change entries
 * is then read from the store and folded to one outcome per item. The resulting batch carries the
 * anchor for the next call. An anchor that cannot be resolved or is out of range ends in
 * syncAnchorExpired rather than an empty batch.
 */
#include <unordered_map>

#include "phone/store/ProviderLocalIndexError.h"
#include "phone/store/ProviderLocalIndexLegacyAnchors.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3ProviderEngine.h"

namespace kestrova {

V3ProviderSyncAnchor V3ProviderEngine::currentAnchor() {
  return V3ProviderSyncAnchor{withStore([](ProviderLocalIndex& store) { return store.fpSequence(); })};
}

std::optional<V3ProviderSyncAnchor> V3ProviderEngine::resolveAnchor(ByteView data) {
  if (auto anchor = V3ProviderSyncAnchor::fromData(data)) return anchor;
  return withStore([&](ProviderLocalIndex& store) -> std::optional<V3ProviderSyncAnchor> {
    const auto* legacy = dynamic_cast<const ProviderLocalIndexLegacyAnchors*>(&store);
    if (legacy == nullptr) return std::nullopt;
    // A legacy anchor is matched byte for byte against the one the store kept; any difference
    // gives nullopt, which enumerateChanges turns into syncAnchorExpired.
    const auto stored = legacy->legacySnapshotAnchor();
    if (!stored || stored->data != Bytes(data.begin(), data.end())) return std::nullopt;
    return V3ProviderSyncAnchor{stored->fpSequence};
  });
}

V3ChangeBatch V3ProviderEngine::enumerateChanges(ByteView fromAnchorData, std::int64_t batchSize) {
  return enumerateChanges(resolveAnchor(fromAnchorData), batchSize);
}

V3ChangeBatch V3ProviderEngine::enumerateChanges(const std::optional<V3ProviderSyncAnchor>& from,
                                                 std::int64_t batchSize) {
  const std::optional<std::int64_t> floor = anchorsExpireBelow();
  const V3EngineError expired(V3EngineError::Case::syncAnchorExpired);
  return withStore([&](ProviderLocalIndex& store) {
    // An anchor ahead of the store is refused too: with the store at 40, anchor 55 expires and 40
    // passes. An anchor equal to the floor is still valid.
    if (!from || from->seq > store.fpSequence() || (floor && from->seq < *floor)) throw expired;
    ProviderFPChangePage run;
    try {
      // A batch size of zero or less is raised to 1.
      run = store.fpChanges(from->seq, std::max<std::int64_t>(1, batchSize));
    } catch (const ProviderLocalIndexError& error) {
      if (error.errorCase() == ProviderLocalIndexError::Case::fpAnchorExpired) throw expired;
      throw;
    }
    // Per item, in order of first appearance: its last kind, and whether any entry deleted it.
    struct Folded {
      ProviderFPChange::Kind last;
      bool everDeleted;
    };
    // The map has no stable order, so this vector keeps the order of first appearance for the
    // batch.
    std::vector<ItemID> order;
    std::unordered_map<ItemID, Folded> folded;
    for (const ProviderFPChange& entry : run.changes) {
      const bool deletion = entry.kind == ProviderFPChange::Kind::deleted;
      const auto [found, inserted] = folded.try_emplace(entry.itemID, Folded{entry.kind, deletion});
      if (inserted) {
        order.push_back(entry.itemID);
      } else {
        found->second.last = entry.kind;
        found->second.everDeleted = found->second.everDeleted || deletion;
      }
    }
    const auto roots = readRoots(store);
    const std::optional<ItemID> flattened =
        roots && roots->size() == 1 ? std::optional(roots->front().rootItemID) : std::nullopt;

    // An empty page keeps the caller's anchor; otherwise the last entry's number is taken, so
    // entries 11, 12 and 15 give anchor 15.
    V3ChangeBatch batch{{}, {}, run.changes.empty() ? *from : V3ProviderSyncAnchor{run.changes.back().seq},
                        run.moreComing};
    for (const ItemID& itemID : order) {
      const Folded& changes = folded.at(itemID);
      if (itemID == flattened) {
        // The top container itself: only its disappearance means anything to the host.
        if (changes.everDeleted) batch.deleted.push_back(itemID);
      } else if (changes.last == ProviderFPChange::Kind::deleted) {
        batch.deleted.push_back(itemID);
      } else if (auto item = store.item(itemID)) {
        // The current stored record is sent, not the state at the time of the change, so an item
        // deleted and then added again within the page appears only as updated.
        batch.updated.push_back(std::move(*item));
      } else {
        // The last entry was no deletion, yet the store no longer holds the item, so the host is
        // told it is gone.
        batch.deleted.push_back(itemID);
      }
    }
    return batch;
  });
}

}  // namespace kestrova
