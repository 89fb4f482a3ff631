#include "core/snapshot/ProviderSnapshotHydrator.h"

#include <algorithm>
#include <unordered_map>

#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderItemNameSafety.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/files/AtomicFile.h"
#include "platform/unicode/UnicodeCollator.h"

namespace kestrova {

ProviderSnapshot ProviderSnapshotHydrator::hydrate(const std::vector<RootRecord>& roots,
                                                   const std::vector<ItemRecord>& items,
                                                   const std::vector<DownloadedProviderFileContent>& downloadedContents,
                                                   const std::filesystem::path& directory, Date generatedAt) {
  const std::filesystem::path contents = directory / ProviderSnapshot::contentsDirectoryName;
  // remove_all removes a link in place of the folder, never what it points to.
  std::filesystem::remove_all(contents);
  std::filesystem::create_directories(contents);

  std::unordered_map<ItemID, const Bytes*> downloadedByID;
  for (const auto& content : downloadedContents) downloadedByID.try_emplace(content.itemID, &content.data);

  std::vector<ItemRecord> liveItems;
  std::copy_if(items.begin(), items.end(), std::back_inserter(liveItems),
               [](const ItemRecord& item) { return !item.deletedAt; });
  liveItems = ProviderDisplayOrder::sortedForHydrationDisplay(std::move(liveItems));

  // The first parentless live item of a root, in display order, stands for the root folder.
  std::unordered_map<RootID, const ItemRecord*> rootItemByRootID;
  for (const auto& item : liveItems) {
    if (!item.parentID) rootItemByRootID.try_emplace(item.rootID, &item);
  }

  std::vector<const RootRecord*> orderedRoots;
  for (const auto& root : roots) orderedRoots.push_back(&root);
  std::stable_sort(orderedRoots.begin(), orderedRoots.end(), [](const RootRecord* left, const RootRecord* right) {
    return UnicodeCollator::compare(left->displayName, right->displayName) < 0;
  });
  std::vector<ProviderRootSnapshot> rootSnapshots;
  for (const RootRecord* root : orderedRoots) {
    const auto found = rootItemByRootID.find(root->rootID);
    if (found == rootItemByRootID.end()) throw ProviderSnapshotExportError::missingRootItem(root->rootID);
    rootSnapshots.push_back(ProviderRootSnapshot{root->rootID, found->second->itemID, root->displayName});
  }

  std::vector<ProviderItemSnapshot> itemSnapshots;
  itemSnapshots.reserve(liveItems.size());
  std::int64_t missingContentCount = 0;
  for (const auto& record : liveItems) {
    ProviderItemSnapshot item{
        .itemID = record.itemID,
        .parentID = record.parentID,
        .rootID = record.rootID,
        .name = record.name,
        .kind = record.kind,
        .size = record.size,
        .modifiedAt = record.modifiedAt,
        .contentHash = record.contentHash,
        .cachedContentPath = std::nullopt,
        .generation = record.generation,
        .deletedAt = std::nullopt,
        .syncState = record.syncState,
    };
    if (record.kind == ItemKind::file) {
      const std::string& idText = record.itemID.rawValue();
      const auto downloaded = downloadedByID.find(record.itemID);
      if (downloaded != downloadedByID.end() && ProviderItemNameSafety::isSafePathComponentID(idText)) {
        const std::string fileName = idText + ".bin";
        AtomicFile::write(contents / fileName, *downloaded->second, 0600);
        item.cachedContentPath = std::string(ProviderSnapshot::contentsDirectoryName) + "/" + fileName;
        item.syncState = SyncState::materialized;
      } else {
        item.syncState = SyncState::pendingDownload;
        ++missingContentCount;
      }
    }
    itemSnapshots.push_back(std::move(item));
  }

  ProviderSnapshot snapshot = ProviderSnapshot::make(generatedAt, std::move(rootSnapshots), std::move(itemSnapshots), 0,
                                                     missingContentCount, std::nullopt);
  snapshot.write(directory);
  return snapshot;
}

}  // namespace kestrova
