#include <limits>
#include <unordered_set>
#include <utility>

#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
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
      continue;
    }
    if (!seenRoots.insert(context->rootID).second) continue;
    rootRecords.push_back(ProviderRootSnapshot{context->rootID, context->rootItemID, context->displayName});
    items.push_back(rootItem(*context));
    claimed_.insert(context->rootItemID);

    auto entries = collectRecursive(*context, context->url, {});
    if (!entries) {
      // The root stays served (it exists), but its identities are kept for a later, readable pass.
      ++unavailableRootCount_;
      continue;
    }
    ++rescannedDirectoryCount_;
    std::vector<ItemID> ids = resolve(*entries, *context, [](const ProviderItemSnapshot&) { return true; });
    // Only the IDs needed the previous paths and this root's stored identities, which a large tree
    // holds by the hundred megabytes: they go before the items are built, where a scan peaks. The
    // items' generations come from identityGenerationByID_, built when the session began.
    const std::string ownPrefix = context->rootID.rawValue() + "|";
    std::erase_if(identity_.entries, [&](const auto& pair) { return pair.first.starts_with(ownPrefix); });
    std::exchange(context->previousItemByRelativePath, {});
    std::exchange(context->previousRelativePathByID, {});

    std::unordered_map<std::string, ItemID> idByPath{{"", context->rootItemID}};
    std::unordered_map<std::string, ProviderItemIdentityState::Entry> newIdentities;
    const ExitMemory::OnUnwind rootLeftOnStop(entries, ids, idByPath, newIdentities);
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
      if (entry.identity) {
        newIdentities.insert_or_assign(context->rootID.rawValue() + "|" + entry.identity->key,
                                       ProviderItemIdentityState::Entry{ids[index], entry.identity->birth,
                                                                        items.back().generation.value});
      }
    }

    // Every key carries this root's prefix, erased above: the entries move over without a copy.
    identity_.entries.merge(newIdentities);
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
  std::unordered_set<std::string> namesToKeep;
  for (const auto& item : keeping.items) {
    if (item.kind != ItemKind::file || !item.cachedContentPath) continue;
    namesToKeep.insert(std::filesystem::path(*item.cachedContentPath).filename().string());
  }
  std::error_code error;
  std::filesystem::directory_iterator listing(contentsDirectory_, error);
  if (error) return;
  for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    if (error) return;
    const std::string name = listing->path().filename().string();
    if (name.starts_with(".") || namesToKeep.contains(name)) continue;
    invalidatedCacheURLs_.push_back(contentsDirectory_ / name);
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
