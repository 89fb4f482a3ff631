// Full snapshot downloads of DirectLanSnapshotDownloader, and the two small documents beside them.

#include <unordered_map>

#include "phone/lan/DirectLanCachedContentPath.h"
#include "phone/lan/DirectLanProviderChangeLog.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/lan/ProviderSnapshotWriteLock.h"
#include "core/snapshot/ProviderItemNameSafety.h"

namespace kestrova {

DirectEndpointList DirectLanSnapshotDownloader::fetchEndpointList() const {
  return getDecodedJSON<DirectEndpointList>("endpoints", "v2", "application/json", 1);
}

DirectRelayCredentials DirectLanSnapshotDownloader::fetchRelayCredentials() const {
  return getDecodedJSON<DirectRelayCredentials>("relay-credentials", "v2", "application/json", 1);
}

DirectLanSnapshotDownloadResult DirectLanSnapshotDownloader::download(const std::filesystem::path& folder,
                                                                      bool downloadContents) const {
  auto snapshot = getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1);
  ProviderItemNameSafety::removeUnsafeItems(snapshot);

  // Earlier contents go whether or not new ones are fetched; a symbolic link in place of the folder
  // is removed, never followed.
  const auto contents = folder / ProviderSnapshot::contentsDirectoryName;
  ProviderSnapshotWriteLock::perform(folder, snapshotLockTimeout, [&] {
    std::filesystem::remove_all(contents);
    std::filesystem::create_directories(contents);
  });

  // The Mac's paths name places in the Mac's own folder; here an item has a cached content path only
  // when this download stored its content.
  std::unordered_map<std::string, std::string> downloaded;
  std::uint64_t sequenceNumber = 2;
  if (downloadContents) {
    for (const auto& item : snapshot.items) {
      if (item.kind != ItemKind::file || item.deletedAt) continue;
      const auto destination = contentDestination(item, folder);
      streamContent("files/" + item.itemID.rawValue() + "/content", item, destination, sequenceNumber, false);
      downloaded.emplace(item.itemID.rawValue(), *DirectLanCachedContentPath::forItem(item.itemID));
      ++sequenceNumber;
    }
  }
  for (auto& item : snapshot.items) {
    const auto found = downloaded.find(item.itemID.rawValue());
    if (found == downloaded.end()) {
      item.cachedContentPath.reset();
      continue;
    }
    item.cachedContentPath = found->second;
    item.syncState = SyncState::materialized;
  }
  snapshot = snapshot.normalizedForPersistence();

  ProviderSnapshotWriteLock::perform(folder, snapshotLockTimeout, [&] {
    snapshot.write(folder);
    std::vector<ItemID> live;
    for (const auto& item : snapshot.items) {
      if (!item.deletedAt) live.push_back(item.itemID);
    }
    DirectLanProviderChangeLog::appendProviderChanges(live, {}, snapshot, folder, true, false);
  });
  return {std::move(snapshot), static_cast<int>(downloaded.size())};
}

}  // namespace kestrova
