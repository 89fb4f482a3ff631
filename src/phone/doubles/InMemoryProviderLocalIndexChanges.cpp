// InMemoryProviderLocalIndex: what the server reports (roots, change-feed pages, fetched records,
// mutation effects, items confirmed missing), subtree removal with tombstones, and the phone's own
// local state of an item.
#include <algorithm>
#include <unordered_set>

#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "core/v3/V3Error.h"

namespace kestrova {
namespace {

void appendAll(std::vector<ProviderFPChange>& changes, const std::vector<ProviderFPChange>& more) {
  changes.insert(changes.end(), more.begin(), more.end());
}

}  // namespace

// try_emplace leaves an existing entry alone, so the max below is what lifts it. A tombstone can
// therefore rise here but not fall: with 9 stored, a call with 5 keeps 9 and a call with 12 stores
// 12.
void InMemoryProviderLocalIndex::raiseTombstone(const ItemID& itemID, std::int64_t seq) {
  const auto [slot, inserted] = tombstones_.try_emplace(itemID, seq);
  if (!inserted) slot->second = std::max(slot->second, seq);
}

// Collects the item and its descendants breadth first, then removes them in a second pass, so
// items_ stays unchanged while it is being searched. The item itself need not have a record: it
// still gets its tombstone, and children that name it as parent are still found.
std::vector<ProviderFPChange> InMemoryProviderLocalIndex::removeSubtree(const ItemID& itemID, std::int64_t tombstone) {
  std::vector<ItemID> doomed{itemID};
  // Records whose parent links loop would otherwise be collected again and again.
  std::unordered_set<ItemID> collected{itemID};
  // The list grows while it is walked, so the loop uses an index; push_back may reallocate and
  // would invalidate an iterator.
  for (std::size_t next = 0; next < doomed.size(); ++next) {
    std::vector<ItemID> children;
    for (const auto& [id, stored] : items_) {
      if (stored.record.parentID == doomed[next] && !collected.count(id)) children.push_back(id);
    }
    // Sorting siblings by identifier keeps the order of the reported deletions independent of how
    // items_ happens to iterate.
    std::sort(children.begin(), children.end(),
              [](const ItemID& left, const ItemID& right) { return left.rawValue() < right.rawValue(); });
    for (auto& child : children) {
      collected.insert(child);
      doomed.push_back(std::move(child));
    }
  }

  std::vector<ProviderFPChange> changes;
  for (const auto& id : doomed) {
    raiseTombstone(id, tombstone);
    folders_.erase(id);
    seenGeneration_.erase(id);
    // The tombstone and the folder state are handled for every collected ID, but a deletion is
    // reported only if a record was really erased. Parents are reported before their children.
    if (items_.erase(id) != 0) changes.push_back(append(id, ProviderFPChange::Kind::deleted));
  }
  return changes;
}

// A root counts as present as soon as the root list names it, even while items_ has no record for
// it.
bool InMemoryProviderLocalIndex::isPresent(const ItemID& itemID) const {
  if (items_.count(itemID) != 0) return true;
  if (!storedRoots_) return false;
  return std::any_of(storedRoots_->roots.begin(), storedRoots_->roots.end(),
                     [&](const V3Root& root) { return root.rootItemID == itemID; });
}

std::optional<std::int64_t> InMemoryProviderLocalIndex::tombstoneSeq(const ItemID& itemID) const {
  const auto found = tombstones_.find(itemID);
  if (found == tombstones_.end()) return std::nullopt;
  return found->second;
}

bool InMemoryProviderLocalIndex::needsRevalidation(const ItemID& folderID) const {
  const auto found = folders_.find(folderID);
  return found != folders_.end() && found->second.needsRevalidation;
}

// An empty result has two meanings: the folder is not in folders_, or it is there without a known
// version.
std::optional<V3FolderVersion> InMemoryProviderLocalIndex::serverVersion(const ItemID& folderID) const {
  const auto found = folders_.find(folderID);
  if (found == folders_.end()) return std::nullopt;
  return found->second.serverVersion;
}

std::vector<ProviderFPChange> InMemoryProviderLocalIndex::setRoots(const std::vector<V3Root>& roots,
                                                                   std::int64_t rootsVersion) {
  // The old list is copied before storedRoots_ is overwritten, because both loops below compare
  // old against new.
  const std::vector<V3Root> previous = storedRoots_ ? storedRoots_->roots : std::vector<V3Root>{};
  storedRoots_ = ProviderStoredRoots{.roots = roots, .rootsVersion = rootsVersion};
  const auto sameItem = [](const ItemID& itemID) { return [&itemID](const V3Root& root) { return root.rootItemID == itemID; }; };

  std::vector<ProviderFPChange> changes;
  // Without an anchor from the server the tombstone is 0, the same fallback that
  // removeConfirmedMissing uses.
  const std::int64_t tombstone = serverAnchor_ ? serverAnchor_->seq : 0;
  for (const auto& old : previous) {
    if (std::none_of(roots.begin(), roots.end(), sameItem(old.rootItemID))) {
      appendAll(changes, removeSubtree(old.rootItemID, tombstone));
    }
  }
  for (const auto& root : roots) {
    const auto old = std::find_if(previous.begin(), previous.end(), sameItem(root.rootItemID));
    // A root that is new or differs from its old entry is reported as updated; an equal one
    // produces no change.
    if (old == previous.end() || !(*old == root)) changes.push_back(append(root.rootItemID, ProviderFPChange::Kind::updated));
  }
  return changes;
}

std::vector<ProviderFPChange> InMemoryProviderLocalIndex::apply(const V3ChangesResponse& page) {
  std::vector<ProviderFPChange> changes;
  if (page.reset) {
    // The feed lost its history: nothing is deleted on its word, every held folder is checked.
    markNeedsRevalidation(true);
    serverAnchor_ = page.anchor;
    return changes;
  }
  for (const auto& change : page.changes) applyChange(change, changes);
  serverAnchor_ = page.anchor;
  // The IDs are copied out first, so tryComplete is not called while folders_ is being iterated.
  std::vector<ItemID> folderIDs;
  for (const auto& [id, folder] : folders_) folderIDs.push_back(id);
  for (const auto& folderID : folderIDs) tryComplete(folderID);
  return changes;
}

void InMemoryProviderLocalIndex::applyChange(const V3Change& change, std::vector<ProviderFPChange>& changes) {
  const bool known = items_.count(change.itemID) != 0;
  // A change matters only if the item is known or its new or previous parent is held. Others are
  // dropped without leaving a tombstone.
  if (!known && !isHeld(change.parentID) && !isHeld(change.previousParentID)) return;

  switch (change.op) {
    case V3ChangeOp::created:
    case V3ChangeOp::updated:
    case V3ChangeOp::moved: {
      if (!change.item || !accepts(*change.item)) return;
      const V3ItemRecord& record = *change.item;
      if (!record.parentID || isHeld(record.parentID) || isPresent(*record.parentID)) {
        if (auto updated = upsert(record)) changes.push_back(*updated);
        return;
      }
      // Moved out of everything the phone knows. The tombstone one below the record keeps older
      // records out while this very record, fetched again with its ancestors, is still taken.
      if (known) {
        // A known item takes its stored descendants with it, all with the same tombstone. For a
        // record with seq 12 that tombstone is 11.
        appendAll(changes, removeSubtree(change.itemID, record.seq - 1));
      } else {
        raiseTombstone(change.itemID, record.seq - 1);
      }
      return;
    }
    case V3ChangeOp::deleted: {
      const auto stored = items_.find(change.itemID);
      // The -1 stands for no stored record, so a deletion with seq 0 or more still goes through
      // and leaves a tombstone. A stored record of the same or a newer seq wins: with 9 stored, a
      // deletion with seq 7 is ignored.
      const std::int64_t storedSeq = stored == items_.end() ? -1 : stored->second.record.seq;
      if (storedSeq < change.seq) appendAll(changes, removeSubtree(change.itemID, change.seq));
      return;
    }
    case V3ChangeOp::folderChanged:
      if (change.item) {
        if (auto updated = upsertIfAccepted(*change.item)) changes.push_back(*updated);
      }
      // The flag is set even when the record above was absent or refused. at() throws for a
      // missing key, so this line relies on isHeld being true only for keys of folders_.
      if (isHeld(change.itemID)) folders_.at(change.itemID).needsRevalidation = true;
      return;
  }
}

std::vector<ProviderFPChange> InMemoryProviderLocalIndex::upsertKnown(const std::vector<V3ItemRecord>& records) {
  std::vector<ProviderFPChange> changes;
  for (const auto& record : records) {
    if (auto change = upsertIfAccepted(record)) changes.push_back(*change);
  }
  return changes;
}

// Applies the result of the phone's own mutation. The provisional ID is replaced first, so that
// the deletion or upsert and the folder steps below already work with the server's ID.
std::vector<ProviderFPChange> InMemoryProviderLocalIndex::applyLocalEffect(const V3MutationEffect& effect,
                                                                           const std::optional<ItemID>& replacing) {
  std::optional<ProviderLocalItem> carried;
  if (replacing && *replacing != effect.itemID) {
    // The server gave the item the phone made offline its own identifier.
    if (const auto provisional = items_.find(*replacing); provisional != items_.end()) {
      // The whole entry is kept, because it also holds local state such as syncState and
      // cachedContentPath that the server's record does not supply.
      carried = std::move(provisional->second);
      items_.erase(provisional);
    }
    // Children made under the provisional folder must follow it to the new ID, or removeSubtree
    // would no longer find them through their parent link.
    for (auto& [id, stored] : items_) {
      if (stored.record.parentID == *replacing) stored.record.parentID = effect.itemID;
    }
    if (const auto listing = folders_.find(*replacing); listing != folders_.end()) {
      Folder moved = std::move(listing->second);
      folders_.erase(listing);
      folders_.insert_or_assign(effect.itemID, std::move(moved));
    }
  }

  std::vector<ProviderFPChange> changes;
  if (effect.op == V3ChangeOp::deleted) {
    appendAll(changes, removeSubtree(effect.itemID, effect.seq));
  } else if (effect.item && accepts(*effect.item)) {
    // The carried entry goes in before upsert, so the server's record lands on an existing item.
    // An entry already stored under the new ID takes precedence.
    if (carried && items_.count(effect.item->itemID) == 0) items_.emplace(effect.item->itemID, std::move(*carried));
    if (auto change = upsert(*effect.item)) changes.push_back(*change);
  }

  for (const auto& step : effect.folders) {
    const auto found = folders_.find(step.folderID);
    if (found == folders_.end()) continue;
    Folder& folder = found->second;
    // If the held version equals the step's start, this mutation is the only difference and the
    // version can advance without a check. Holding version 3 when the step runs from 4 to 5 means
    // something was missed, so the folder is flagged instead, unless its listing is still unknown.
    if (folder.serverVersion && *folder.serverVersion == step.before) {
      folder.serverVersion = step.after;
    } else if (folder.state != ProviderListingState::unknown) {
      folder.needsRevalidation = true;
    }
  }
  return changes;
}

std::vector<ProviderFPChange> InMemoryProviderLocalIndex::removeConfirmedMissing(const std::vector<ItemID>& itemIDs) {
  const std::int64_t tombstone = serverAnchor_ ? serverAnchor_->seq : 0;
  std::vector<ProviderFPChange> changes;
  for (const auto& itemID : itemIDs) appendAll(changes, removeSubtree(itemID, tombstone));
  return changes;
}

void InMemoryProviderLocalIndex::setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized) {
  for (const auto& itemID : itemIDs) {
    // IDs without a record are skipped silently, whereas updateLocalState throws notFound for
    // them.
    if (const auto stored = items_.find(itemID); stored != items_.end()) stored->second.materialized = materialized;
  }
}

void InMemoryProviderLocalIndex::updateLocalState(const ItemID& itemID, SyncState syncState,
                                                  const std::optional<std::string>& cachedContentPath) {
  const auto stored = items_.find(itemID);
  if (stored == items_.end()) throw V3Error::notFound(itemID);
  stored->second.syncState = syncState;
  // The path is replaced in any case, so passing no value clears the stored one.
  stored->second.cachedContentPath = cachedContentPath;
}

}  // namespace kestrova
