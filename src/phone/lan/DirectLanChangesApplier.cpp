/*
 * Turns a change feed and the stored snapshot into the next snapshot, in one of two ways:
 * rebuilding the list from the feed, or merging deletions and then updates into the stored list.
 * The whole feed is checked first, so a refused one leaves the folder alone. Both ways build items
 * through itemSnapshot, which decides whether a cached file still counts, and then delete the
 * files that lost their item before the new snapshot is written.
 */
#include "phone/lan/DirectLanChangesApplier.h"

#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "phone/lan/DirectLanCachedContentPath.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderItemNameSafety.h"

namespace kestrova {
namespace {

// An unknown kind fails because fromRawValue yields nothing for it; size 0 and generation 0 are
// accepted.
bool isStorable(const DirectLanChangesV2ItemPayload& entry) {
  return fromRawValue<ItemKind>(entry.kind) && !entry.rootID.empty() && entry.size >= 0 && entry.generation >= 0;
}

// Every refusal of the feed happens here, before a file is deleted or written.
std::vector<ProviderRootSnapshot> checkedFeed(const DirectLanChangesV2Payload& changes) {
  if (changes.apiVersion != "v2" || changes.schemaVersion != 1) throw DirectLanSnapshotDownloaderError::invalidResponse();
  std::vector<ProviderRootSnapshot> roots;
  roots.reserve(changes.roots.size());
  for (const auto& root : changes.roots) {
    if (root.rootID.empty() || root.rootItemID.empty() || root.displayName.empty()) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
    roots.push_back({RootID(root.rootID), ItemID(root.rootItemID), root.displayName});
  }
  for (const auto& entry : changes.updatedItems) {
    // An entry that fails the safety test is skipped later by apply, so it is no reason to refuse
    // the feed; only one that would be stored is.
    if (DirectLanChangesApplier::passesItemSafety(entry) && !isStorable(entry)) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
  }
  return roots;
}

// Drops the fraction so that times differing only below a second compare equal: 10.2 s and 10.9 s
// both give 10. The floor also holds before the epoch, where -0.5 s gives -1.
std::int64_t wholeSeconds(Date date) {
  return std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
}

// A file that is already gone is no error, since remove then just returns false; a path that does
// not belong to this item makes resolve throw before anything is deleted.
void removeCachedFile(const std::string& path, const ItemID& itemID, const std::filesystem::path& folder) {
  std::filesystem::remove(DirectLanCachedContentPath::resolve(path, itemID, folder));
}

// Hands back the normalized form, not the argument, so the caller sees the same items that went to
// disk.
ProviderSnapshot written(ProviderSnapshot snapshot, const std::filesystem::path& folder) {
  snapshot = snapshot.normalizedForPersistence();
  snapshot.write(folder);
  return snapshot;
}

}  // namespace

bool DirectLanChangesApplier::passesItemSafety(const DirectLanChangesV2ItemPayload& entry) {
  return ProviderItemNameSafety::isSafeItemName(entry.name) && ProviderItemNameSafety::isSafePathComponentID(entry.itemID) &&
         (!entry.parentID || ProviderItemNameSafety::isSafePathComponentID(*entry.parentID));
}

// Hashes decide alone when both sides have one. A hash on one side only proves nothing, so the
// content counts as stale even with equal size and date; those two are compared only when neither
// side has a hash.
bool DirectLanChangesApplier::isCachedContentStillValid(const ProviderItemSnapshot* existing,
                                                        const DirectLanChangesV2ItemPayload& entry, ItemKind kind) {
  if (!existing || !existing->cachedContentPath || existing->kind != kind || kind != ItemKind::file) return false;
  if (existing->contentHash && entry.contentHash) return *existing->contentHash == *entry.contentHash;
  if (existing->contentHash || entry.contentHash) return false;
  return existing->size == entry.size && wholeSeconds(existing->modifiedAt) == wholeSeconds(entry.modifiedAt);
}

ProviderItemSnapshot DirectLanChangesApplier::itemSnapshot(const DirectLanChangesV2ItemPayload& entry,
                                                           const ProviderItemSnapshot* existing) {
  const auto kind = fromRawValue<ItemKind>(entry.kind);
  if (!kind || !isStorable(entry) || entry.itemID.empty() || (entry.parentID && entry.parentID->empty())) {
    throw DirectLanSnapshotDownloaderError::invalidResponse();
  }
  const bool kept = isCachedContentStillValid(existing, entry, *kind);
  const auto fed = entry.syncState ? fromRawValue<SyncState>(*entry.syncState) : std::nullopt;
  SyncState state;
  // These two states tell whether the content is on this phone, which the feed cannot know, so
  // they are worked out from the cached file. A file fed as materialized whose hash changed
  // becomes pendingDownload; a folder fed without a state becomes synced. Other fed states are
  // taken as they are.
  if (!fed || *fed == SyncState::pendingDownload || *fed == SyncState::materialized) {
    if (kept) {
      state = SyncState::materialized;
    } else if (!fed && *kind != ItemKind::file) {
      state = SyncState::synced;
    } else {
      state = SyncState::pendingDownload;
    }
  } else {
    state = *fed;
  }
  ProviderItemSnapshot item{
      .itemID = ItemID(entry.itemID),
      .parentID = entry.parentID ? std::optional<ItemID>(ItemID(*entry.parentID)) : std::nullopt,
      .rootID = RootID(entry.rootID),
      .name = entry.name,
      .kind = *kind,
      .size = entry.size,
      .modifiedAt = entry.modifiedAt,
      .contentHash = entry.contentHash,
      .cachedContentPath = kept ? existing->cachedContentPath : std::nullopt,
      .generation = SyncGeneration(entry.generation),
      .deletedAt = entry.deletedAt,
      .syncState = state,
  };
  return item;
}

void DirectLanChangesApplier::removeCachedContentIfPresent(const ProviderItemSnapshot& item,
                                                           const std::filesystem::path& folder) {
  if (item.cachedContentPath) removeCachedFile(*item.cachedContentPath, item.itemID, folder);
}

// Compares paths, not item IDs: a file stays as long as any current item names it, whichever item
// that is.
void DirectLanChangesApplier::removeStaleCachedContents(const std::vector<ProviderItemSnapshot>& previous,
                                                        const ProviderSnapshot& current,
                                                        const std::filesystem::path& folder) {
  std::unordered_set<std::string> named;
  for (const auto& item : current.items) {
    if (item.cachedContentPath) named.insert(*item.cachedContentPath);
  }
  for (const auto& item : previous) {
    if (item.kind == ItemKind::file && item.cachedContentPath && !named.contains(*item.cachedContentPath)) {
      removeCachedFile(*item.cachedContentPath, item.itemID, folder);
    }
  }
}

DirectLanChangesApplier::AppliedChanges DirectLanChangesApplier::apply(const DirectLanChangesV2Payload& changes,
                                                                       const std::filesystem::path& folder) {
  auto roots = checkedFeed(changes);
  std::optional<ProviderSnapshot> existing;
  if (std::filesystem::exists(folder / ProviderSnapshot::fileName)) existing = ProviderSnapshot::load(folder);

  // The map points into existing->items, so that list must not be changed or moved while
  // existingItem is in use. If an ID is stored twice, the later item is the one found.
  std::unordered_map<std::string, const ProviderItemSnapshot*> existingByID;
  if (existing) {
    existingByID.reserve(existing->items.size());
    for (const auto& item : existing->items) existingByID[item.itemID.rawValue()] = &item;
  }
  const auto existingItem = [&](const std::string& id) -> const ProviderItemSnapshot* {
    const auto found = existingByID.find(id);
    return found == existingByID.end() ? nullptr : found->second;
  };

  // Without a stored snapshot there is nothing to merge into, so the feed is taken as the full
  // list whatever its mode says. Past this branch, existing is therefore set.
  const bool replace = changes.mode == "snapshot-bootstrap" || changes.resetRequired || changes.reset.value_or(false) ||
                       !existing;
  if (replace) {
    // A feed that lists one ID twice keeps the later entry, in the place of the first.
    std::vector<ProviderItemSnapshot> items;
    std::unordered_map<std::string, std::size_t> positions;
    for (const auto& entry : changes.updatedItems) {
      if (!passesItemSafety(entry)) continue;
      auto item = itemSnapshot(entry, existingItem(entry.itemID));
      const auto [position, inserted] = positions.try_emplace(entry.itemID, items.size());
      if (inserted) {
        items.push_back(std::move(item));
      } else {
        items[position->second] = std::move(item);
      }
    }
    // Local uploads the Mac does not know yet would vanish in a rebuild. One is kept only if the
    // feed lists its parent but not the upload itself. Kept uploads do not enter positions: with
    // folder A in the feed, upload B under A stays, but upload C under B does not.
    if (existing) {
      for (const auto& item : existing->items) {
        if (item.syncState == SyncState::pendingUpload && !positions.contains(item.itemID.rawValue()) && item.parentID &&
            positions.contains(item.parentID->rawValue())) {
          items.push_back(item);
        }
      }
    }
    ProviderSnapshot snapshot;
    snapshot.generatedAt = changes.generatedAt;
    snapshot.roots = std::move(roots);
    snapshot.items = ProviderDisplayOrder::sortedForProviderDisplay(std::move(items));
    // Runs after the kept uploads joined the list, so their cached files are still named and
    // survive.
    removeStaleCachedContents(existing ? existing->items : std::vector<ProviderItemSnapshot>{}, snapshot, folder);
    return {written(std::move(snapshot), folder), true, existing.has_value()};
  }

  std::unordered_set<std::string> deleted;
  for (const auto& id : changes.deletedItemIDs) {
    if (!id.empty()) deleted.insert(id);
  }
  std::vector<ProviderItemSnapshot> items;
  items.reserve(existing->items.size() + changes.updatedItems.size());
  // Needs the stored items, so it comes before the list is rebuilt without them. An ID that is
  // both deleted and updated loses its cached file here and is added below as a new item with no
  // cached content.
  for (const auto& item : existing->items) {
    if (deleted.contains(item.itemID.rawValue())) removeCachedContentIfPresent(item, folder);
  }
  std::unordered_map<std::string, std::size_t> positions;
  for (const auto& item : existing->items) {
    if (deleted.contains(item.itemID.rawValue())) continue;
    const auto [position, inserted] = positions.try_emplace(item.itemID.rawValue(), items.size());
    if (inserted) {
      items.push_back(item);
    } else {
      items[position->second] = item;
    }
  }
  // Holds a copy of each item before an update overwrites its slot. The copies serve twice: as the
  // existing item to compare with, and as the list of paths that may have become stale.
  std::vector<ProviderItemSnapshot> replacedVersions;
  for (const auto& entry : changes.updatedItems) {
    if (!passesItemSafety(entry)) continue;
    const auto found = positions.find(entry.itemID);
    if (found == positions.end()) {
      positions.emplace(entry.itemID, items.size());
      items.push_back(itemSnapshot(entry, nullptr));
    } else {
      replacedVersions.push_back(items[found->second]);
      // Passes the copy, as the slot itself is being replaced. With stored hash "a" and fed hash
      // "b", the new item has no path while the copy still has one, so the cleanup below deletes
      // that file. An ID fed twice is compared the second time with the result of the first.
      items[found->second] = itemSnapshot(entry, &replacedVersions.back());
    }
  }
  ProviderSnapshot snapshot;
  snapshot.generatedAt = changes.generatedAt;
  // A merge feed without roots means the stored ones still apply, not that there are none.
  snapshot.roots = roots.empty() ? existing->roots : std::move(roots);
  snapshot.items = ProviderDisplayOrder::sortedForProviderDisplay(std::move(items));
  snapshot.unavailableRootCount = existing->unavailableRootCount;
  snapshot.skippedItemCount = existing->skippedItemCount;
  removeStaleCachedContents(replacedVersions, snapshot, folder);
  return {written(std::move(snapshot), folder), false, true};
}

}  // namespace kestrova
