#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "core/snapshot/ScanRelease.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {

ProviderItemSnapshot ProviderSnapshotScanSession::rootItem(const ScanRootContext& context) const {
  std::error_code error;
  const auto status = FileStatus::read(context.url, true, error);
  const Date modifiedAt = ProviderSnapshot::persistedDate(status ? status->modified.date() : generatedAt_);

  SyncGeneration generation(1);
  if (const auto previous = previousByID_.find(context.rootItemID.rawValue()); previous != previousByID_.end()) {
    const ProviderItemSnapshot& before = *previous->second;
    const bool unchanged = before.name == context.displayName && !before.parentID;
    const bool saturated = before.generation.value == std::numeric_limits<std::int64_t>::max();
    generation = unchanged || saturated ? before.generation : before.generation.advanced();
  }
  return ProviderItemSnapshot{
      .itemID = context.rootItemID,
      .parentID = std::nullopt,
      .rootID = context.rootID,
      .name = context.displayName,
      .kind = ItemKind::folder,
      .size = 0,
      .modifiedAt = modifiedAt,
      .contentHash = std::nullopt,
      .cachedContentPath = std::nullopt,
      .generation = generation,
      .deletedAt = std::nullopt,
      .syncState = SyncState::synced,
  };
}

bool ProviderSnapshotScanSession::keepUnavailableRoot(const RootID& rootID, std::vector<ProviderRootSnapshot>& rootRecords,
                                                      std::vector<ProviderItemSnapshot>& items) {
  if (!previous_) return false;
  const auto record = std::find_if(previous_->roots.begin(), previous_->roots.end(),
                                   [&](const ProviderRootSnapshot& root) { return root.rootID == rootID; });
  if (record == previous_->roots.end()) return false;
  rootRecords.push_back(*record);
  std::size_t looked = 0;
  for (const auto& item : previous_->items) {
    if (++looked % ScanRelease::sliceSize == 0) throwIfStopped();
    if (item.rootID != rootID || !claimed_.insert(item.itemID).second) continue;
    items.push_back(item);
  }
  return true;
}

std::vector<ProviderItemSnapshot> ProviderSnapshotScanSession::keepFoldersNotRead(
    const ScanRootContext& context, const std::vector<std::string>& foldersNotRead,
    const std::vector<ScannedEntry>& entries, const std::vector<ItemID>& ids) {
  std::vector<ProviderItemSnapshot> kept;
  if (!previous_ || foldersNotRead.empty()) return kept;
  std::unordered_set<std::string> keeping;  // the folders that are what they were
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string& path = entries[index].relativePath;
    if (!std::binary_search(foldersNotRead.begin(), foldersNotRead.end(), path)) continue;
    const auto before = context.previousItemByRelativePath.find(path);
    if (before != context.previousItemByRelativePath.end() && before->second->itemID == ids[index]) {
      keeping.insert(path);
    }
  }
  if (keeping.empty()) return kept;
  std::size_t looked = 0;
  for (const auto& item : previous_->items) {
    if (++looked % ScanRelease::sliceSize == 0) throwIfStopped();
    if (item.rootID != context.rootID) continue;
    const auto path = context.previousRelativePathByID.find(item.itemID);
    if (path == context.previousRelativePathByID.end()) continue;
    bool below = false;
    for (auto slash = path->second.rfind('/'); slash != std::string::npos && !below && slash > 0;
         slash = path->second.rfind('/', slash - 1)) {
      below = keeping.contains(path->second.substr(0, slash));
    }
    if (below && claimed_.insert(item.itemID).second) kept.push_back(item);
  }
  return kept;
}

ProviderSnapshot ProviderSnapshotScanSession::fullScan(const std::vector<std::filesystem::path>& roots) {
  std::unordered_set<RootID> seenRoots;
  std::vector<ProviderRootSnapshot> rootRecords;
  std::vector<ProviderItemSnapshot> items;
  const ExitMemory::OnUnwind leftOnStop(items);

  for (const auto& url : roots) {
    throwIfStopped();
    auto context = makeRootContext(url);
    if (!context) {
      ++unavailableRootCount_;
      const RootID rootID = ProviderItemIdentity::rootID(standardized(url).string());
      if (seenRoots.insert(rootID).second) keepUnavailableRoot(rootID, rootRecords, items);
      continue;
    }
    if (!seenRoots.insert(context->rootID).second) continue;

    std::vector<std::string> foldersNotRead;  // sorted
    auto entries = collectRecursive(*context, context->url, {}, &foldersNotRead);
    if (!entries) {
      // Its identities are kept for a later, readable pass, and its items as they were.
      ++unavailableRootCount_;
      if (!keepUnavailableRoot(context->rootID, rootRecords, items)) {
        rootRecords.push_back(ProviderRootSnapshot{context->rootID, context->rootItemID, context->displayName});
        items.push_back(rootItem(*context));
        claimed_.insert(context->rootItemID);
      }
      continue;
    }
    rootRecords.push_back(ProviderRootSnapshot{context->rootID, context->rootItemID, context->displayName});
    items.push_back(rootItem(*context));
    claimed_.insert(context->rootItemID);
    ++rescannedDirectoryCount_;
    std::vector<ItemID> ids;
    std::unordered_map<std::string, ItemID> idByPath{{"", context->rootItemID}};
    // From here on a stop leaves the root's entries, IDs and maps to an ending process: freed one
    // by one, a million entries would keep it waiting for a second or more.
    const ExitMemory::OnUnwind rootLeftOnStop(context, entries, ids, idByPath);
    ids = resolve(*entries, *context, [](const ProviderItemSnapshot&) { return true; });
    // What the folders it could not list held stays as the last scan found it; its identities stay
    // with it, for the scan that reads it again.
    std::vector<ProviderItemSnapshot> kept = keepFoldersNotRead(*context, foldersNotRead, *entries, ids);
    std::unordered_set<std::string_view> keptIDs;
    for (const auto& item : kept) keptIDs.insert(item.itemID.rawValue());
    // Only the IDs needed the previous paths and this root's stored identities, which a large tree
    // holds by the hundred megabytes: they go before the items are built, where a scan peaks (the
    // entries' arena goes whole once they are most of it). The items' generations come from
    // identityGenerationByID_, built when the session began.
    const std::string ownPrefix = context->rootID.rawValue() + "|";
    std::size_t looked = 0;
    identity_.entries.erase_if([&](std::string_view key, const ProviderItemIdentityEntries::Stored& stored) {
      if (++looked % ScanRelease::sliceSize == 0) throwIfStopped();
      return key.starts_with(ownPrefix) && !keptIDs.contains(stored.itemID);
    });
    ScanRelease::releaseUntilStopped(context->previousItemByRelativePath, stop_);
    ScanRelease::releaseUntilStopped(context->previousRelativePathByID, stop_);
    throwIfStopped();

    for (std::size_t index = 0; index < entries->size(); ++index) {
      throwIfStopped();
      const ScannedEntry& entry = (*entries)[index];
      const auto parent = idByPath.find(entry.parentRelativePath);
      if (parent == idByPath.end()) {
        skip(*context, entry.relativePath, ProviderSnapshotSkippedItem::Reason::missingParent);
        continue;
      }
      const ItemID parentID = parent->second;
      idByPath.insert_or_assign(entry.relativePath, ids[index]);
      items.push_back(makeItem(entry, ids[index], parentID, *context));
      // Every key carries this root's prefix, whose stored entries are erased above.
      if (entry.identity) {
        identity_.entries.insert_or_assign(context->rootID.rawValue() + "|" + entry.identity->key,
                                           ProviderItemIdentityEntries::Stored{ids[index].rawValue(), entry.identity->birth,
                                                                               items.back().generation.value});
      }
    }

    keptIDs.clear();
    std::move(kept.begin(), kept.end(), std::back_inserter(items));

    // What only this root needed goes now, where the scan's memory peaks, but never keeps a stop
    // waiting.
    ScanRelease::releaseUntilStopped(*entries, stop_);
    ScanRelease::releaseUntilStopped(ids, stop_);
    ScanRelease::releaseUntilStopped(idByPath, stop_);
    throwIfStopped();
  }

  ProviderSnapshot snapshot;
  snapshot.schemaVersion = ProviderSnapshot::currentSchemaVersion;
  snapshot.generatedAt = generatedAt_;
  snapshot.roots = std::move(rootRecords);
  // Ordering a large tree takes a while of its own, so the sort hears a stop as well.
  snapshot.items = ProviderDisplayOrder::sortedForProviderDisplay(std::move(items), [this] { throwIfStopped(); });
  snapshot.unavailableRootCount = unavailableRootCount_;
  snapshot.skippedItems = skippedItems_;
  snapshot.skippedItemCount = static_cast<std::int64_t>(skippedItems_.size());
  return snapshot;
}

void ProviderSnapshotScanSession::collectUnreferencedCachedContents(const ProviderSnapshot& keeping) {
  // The folder first: without cached contents (and on a first scan) it holds few names or none, and
  // then the items, a million of them in a large tree, need not be gone through at all.
  std::vector<std::string> listed;
  std::error_code error;
  std::filesystem::directory_iterator listing(contentsDirectory_, error);
  if (error) return;
  for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    if (error) break;
    std::string name = listing->path().filename().string();
    if (!name.starts_with(".")) listed.push_back(std::move(name));
  }
  if (listed.empty()) return;

  std::unordered_set<std::string_view> unreferenced(listed.begin(), listed.end());
  const ExitMemory::OnUnwind leftOnStop(unreferenced, listed);
  for (std::size_t index = 0; index < keeping.items.size(); ++index) {
    if (index % ScanRelease::sliceSize == 0) throwIfStopped();
    const ProviderItemSnapshot& item = keeping.items[index];
    if (item.kind != ItemKind::file || !item.cachedContentPath) continue;
    unreferenced.erase(std::filesystem::path(*item.cachedContentPath).filename().native());
    if (unreferenced.empty()) return;
  }
  for (const auto& name : listed) {
    if (unreferenced.contains(name)) invalidatedCacheURLs_.push_back(contentsDirectory_ / name);
  }
}

void ProviderSnapshotScanSession::removeInvalidatedCachedContents() {
  for (const auto& url : invalidatedCacheURLs_) {
    std::error_code error;
    std::filesystem::remove_all(url, error);  // a failure leaves the entry for a later pass
  }
  invalidatedCacheURLs_.clear();
}

}  // namespace kestrova
