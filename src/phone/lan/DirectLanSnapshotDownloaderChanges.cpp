// Change pulls of DirectLanSnapshotDownloader: the feed since the stored anchor, applied to the
// local snapshot, the changed contents, then the new anchor and the change log.

#include <unordered_set>

#include "phone/lan/DirectLanCachedContentPath.h"
#include "phone/lan/DirectLanChangesAnchor.h"
#include "phone/lan/DirectLanChangesApplier.h"
#include "phone/lan/DirectLanDownloadedContentBatch.h"
#include "phone/lan/DirectLanProviderChangeLog.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/lan/ProviderSnapshotWriteLock.h"
#include "core/snapshot/ProviderSnapshotChangeAnchor.h"

namespace kestrova {

// Brings the snapshot in a folder up to date with the Mac and, when asked, fetches the contents
// that changed. The three public entry points differ only in where the since text comes from; all
// end in downloadChangesSinceQueryValue. The snapshot write lock is taken once to apply the feed
// and again for the anchor and log, while the transfers between run outside it. The anchor is
// written after the contents, so a failed transfer leaves the stored anchor alone and the next
// pull asks from the same point.
DirectLanChangesDownloadResult DirectLanSnapshotDownloader::downloadChanges(const std::filesystem::path& folder,
                                                                            bool downloadContents) const {
  const auto stored = DirectLanChangesAnchor::load(folder);
  return downloadChangesSinceQueryValue(stored ? stored->sinceValue() : "0", folder, downloadContents);
}

DirectLanChangesDownloadResult DirectLanSnapshotDownloader::downloadChanges(std::int64_t since,
                                                                            const std::filesystem::path& folder,
                                                                            bool downloadContents) const {
  return downloadChangesSinceQueryValue(std::to_string(since), folder, downloadContents);
}

DirectLanChangesDownloadResult DirectLanSnapshotDownloader::downloadChangesSinceAnchor(
    const std::string& anchor, const std::filesystem::path& folder, bool downloadContents) const {
  return downloadChangesSinceQueryValue(anchor, folder, downloadContents);
}

DirectLanChangesDownloadResult DirectLanSnapshotDownloader::downloadChangesSinceQueryValue(
    const std::string& since, const std::filesystem::path& folder, bool downloadContents) const {
  // Each request takes its own number: the feed uses 1, or 2 when asked a second time, so the
  // first content request gets 2 or 3.
  std::uint64_t sequenceNumber = 1;
  DirectLanChangesV2Payload feed;
  try {
    feed = getDecodedJSON<DirectLanChangesV2Payload>("changes?since=" + since, "v2", "application/json", sequenceNumber);
  } catch (const DirectLanSnapshotDownloaderError& error) {
    // The Mac no longer knows the journal this anchor points into: start over from nothing.
    if (error.errorCase() != DirectLanSnapshotDownloaderError::Case::invalidHTTPStatus || error.statusCode() != 400 ||
        !ProviderSnapshotChangeAnchor::parse(since)) {
      // Nothing has been applied yet, so these errors reach the caller with the local snapshot
      // untouched.
      throw;
    }
    sequenceNumber = 2;
    feed = getDecodedJSON<DirectLanChangesV2Payload>("changes?since=0", "v2", "application/json", sequenceNumber);
  }

  const auto applied = ProviderSnapshotWriteLock::perform(
      folder, snapshotLockTimeout, [&] { return DirectLanChangesApplier::apply(feed, folder); });

  int downloadedFileCount = 0;
  if (downloadContents) {
    DirectLanDownloadedContentBatch batch(folder, contentMetadataBatchSize_);
    try {
      std::unordered_set<std::string> updated;
      for (const auto& entry : feed.updatedItems) updated.insert(entry.itemID);
      // Adopted contents are skipped even after a flush has written them, since the walk goes over
      // the snapshot as it was applied.
      const auto adopted = batch.adoptJournaledContent(applied.snapshot);
      for (const auto& item : applied.snapshot.items) {
        if (item.kind != ItemKind::file || item.deletedAt) continue;
        // After a replacement every live file is a candidate; otherwise only files named in the
        // feed are, so an older file without contents is left alone.
        if (!applied.replaced && !updated.contains(item.itemID.rawValue())) continue;
        if ((item.cachedContentPath && item.syncState == SyncState::materialized) || adopted.contains(item.itemID.rawValue())) {
          continue;
        }
        const auto destination = contentDestination(item, folder);
        // Resuming is off because a changed file can keep its length: an edit from 10 to 10 bytes
        // would otherwise pass as already downloaded.
        streamContent("files/" + item.itemID.rawValue() + "/content", item, destination, ++sequenceNumber, false);
        auto stored = item;
        stored.cachedContentPath = DirectLanCachedContentPath::forItem(item.itemID);
        batch.record(stored);
        ++downloadedFileCount;
      }
      batch.flush();
    } catch (...) {
      // Contents that arrived before the failure are still recorded. The inner try keeps a failing
      // flush from replacing the first error.
      try {
        batch.flush();
      } catch (...) {
        // The first failure is the one worth reporting; the journal keeps what the flush could not write.
      }
      throw;
    }
  }

  const bool resetFlag = feed.reset.value_or(false) || feed.resetRequired;
  const auto finalSnapshot = ProviderSnapshotWriteLock::perform(folder, snapshotLockTimeout, [&] {
    DirectLanChangesAnchor{2, feed.currentSequence, feed.anchor, now_()}.write(folder);
    // Loaded again instead of reusing applied.snapshot, which predates the content records and
    // anything another writer stored between the two locks.
    auto snapshot = ProviderSnapshot::load(folder);
    std::vector<ItemID> updatedIDs;
    // A replacement is logged as an update of every live item, whatever the feed listed.
    if (applied.replaced) {
      for (const auto& item : snapshot.items) {
        if (!item.deletedAt) updatedIDs.push_back(item.itemID);
      }
    } else {
      for (const auto& entry : feed.updatedItems) {
        if (DirectLanChangesApplier::passesItemSafety(entry)) updatedIDs.emplace_back(entry.itemID);
      }
    }
    std::vector<ItemID> deletedIDs;
    for (const auto& id : feed.deletedItemIDs) {
      if (!id.empty()) deletedIDs.emplace_back(id);
    }
    // A reset is logged only when there was a snapshot before; a first pull into an empty folder
    // has nothing to reset.
    DirectLanProviderChangeLog::appendProviderChanges(updatedIDs, deletedIDs, snapshot, folder, applied.replaced,
                                                      resetFlag && applied.hadExistingSnapshot);
    return snapshot;
  });

  DirectLanChangesDownloadResult result;
  result.snapshot = finalSnapshot;
  result.downloadedFileCount = downloadedFileCount;
  result.mode = feed.mode;
  result.since = feed.since;
  result.currentSequence = feed.currentSequence;
  result.resetRequired = resetFlag;
  result.anchor = feed.anchor;
  result.replacedSnapshot = applied.replaced;
  // This can exceed what was logged: with three feed entries, one failing passesItemSafety, the
  // log gets two and the count is 3. After a replacement, deleted items count too.
  result.updatedItemCount = static_cast<int>(applied.replaced ? finalSnapshot.items.size() : feed.updatedItems.size());
  result.deletedItemCount = static_cast<int>(feed.deletedItemIDs.size());
  return result;
}

}  // namespace kestrova
