/*
 * Builds a snapshot directory from database records and the contents at hand for some files. Both
 * entry points drop tombstones, sort the remaining items, find the item that stands for each root
 * and finish in writeDirectory. That template serves bytes in memory and files to be moved alike,
 * with the PlaceContent function passed in making the difference. The order differs too: hydrate
 * empties the contents folder first, hydrateStaged only after the roots have been checked. The
 * lookup tables hold pointers into the callers' vectors, so those must stay unchanged during the
 * call.
 */
#include "core/snapshot/ProviderSnapshotHydrator.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderItemNameSafety.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/files/AtomicFile.h"
#include "platform/unicode/UnicodeCollator.h"

namespace kestrova {
namespace {

// Puts one item's contents at `destination`; `source` is what the caller handed in for it.
template <class Source>
using PlaceContent = std::function<void(const Source& source, const std::filesystem::path& destination)>;

// Tombstones go before the sort, so the later steps never meet one, and the order is settled once
// for both the root lookup and the document.
std::vector<ItemRecord> liveItemsInDisplayOrder(const std::vector<ItemRecord>& items) {
  std::vector<ItemRecord> liveItems;
  std::copy_if(items.begin(), items.end(), std::back_inserter(liveItems),
               [](const ItemRecord& item) { return !item.deletedAt; });
  return ProviderDisplayOrder::sortedForHydrationDisplay(std::move(liveItems));
}

// Needs liveItems in display order already, since the first match per root wins. The map points
// into liveItems and lasts no longer than this call. A parentless item whose root has no record is
// ignored.
std::vector<ProviderRootSnapshot> rootSnapshots(const std::vector<RootRecord>& roots,
                                                const std::vector<ItemRecord>& liveItems) {
  // The first parentless live item of a root, in display order, stands for the root folder.
  std::unordered_map<RootID, const ItemRecord*> rootItemByRootID;
  for (const auto& item : liveItems) {
    if (!item.parentID) rootItemByRootID.try_emplace(item.rootID, &item);
  }
  std::vector<const RootRecord*> orderedRoots;
  for (const auto& root : roots) orderedRoots.push_back(&root);
  // Sorting pointers leaves the caller's records in place and uncopied; the stable sort keeps
  // roots with equal names in the order given.
  std::stable_sort(orderedRoots.begin(), orderedRoots.end(), [](const RootRecord* left, const RootRecord* right) {
    return UnicodeCollator::compare(left->displayName, right->displayName) < 0;
  });
  std::vector<ProviderRootSnapshot> snapshots;
  for (const RootRecord* root : orderedRoots) {
    const auto found = rootItemByRootID.find(root->rootID);
    // A root entry needs an item ID, so a root without one ends the whole call rather than being
    // left out of the document.
    if (found == rootItemByRootID.end()) throw ProviderSnapshotExportError::missingRootItem(root->rootID);
    snapshots.push_back(ProviderRootSnapshot{root->rootID, found->second->itemID, root->displayName});
  }
  return snapshots;
}

// Writes the contents and the document for roots already checked. `sourceByID` holds the first
// content handed in for each item ID.
template <class Source>
ProviderSnapshot writeDirectory(std::vector<ProviderRootSnapshot> roots, const std::vector<ItemRecord>& liveItems,
                                const std::unordered_map<ItemID, const Source*>& sourceByID,
                                const PlaceContent<Source>& placeContent, const std::filesystem::path& directory,
                                Date generatedAt) {
  const std::filesystem::path contents = directory / ProviderSnapshot::contentsDirectoryName;
  std::vector<ProviderItemSnapshot> itemSnapshots;
  itemSnapshots.reserve(liveItems.size());
  // Counts live files listed without contents, not folders or packages: with four live files of
  // which one has usable contents it ends at 3.
  std::int64_t missingContentCount = 0;
  for (const auto& record : liveItems) {
    // contentHash is taken from the record and not computed from the contents placed below.
    // deletedAt can be fixed at none because only live items get here. For a file, syncState is
    // provisional and is replaced in either branch below.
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
      const auto source = sourceByID.find(record.itemID);
      if (source != sourceByID.end() && ProviderItemNameSafety::isSafePathComponentID(idText)) {
        // For the ID "a1" the copy is a1.bin in the contents folder, and the recorded path is
        // relative to the snapshot directory with "/" as separator, the form
        // ProviderSnapshotExporter::cachedContentURL takes apart.
        const std::string fileName = idText + ".bin";
        placeContent(*source->second, contents / fileName);
        item.cachedContentPath = std::string(ProviderSnapshot::contentsDirectoryName) + "/" + fileName;
        item.syncState = SyncState::materialized;
      } else {
        item.syncState = SyncState::pendingDownload;
        ++missingContentCount;
      }
    }
    itemSnapshots.push_back(std::move(item));
  }

  ProviderSnapshot snapshot = ProviderSnapshot::make(generatedAt, std::move(roots), std::move(itemSnapshots), 0,
                                                     missingContentCount, std::nullopt);
  // Comes last, when each copy the document names is in place; a failed placement throws out of
  // the loop above, so no document is written that names a copy which never arrived.
  snapshot.write(directory);
  return snapshot;
}

// remove_all removes a link in place of the folder, never what it points to.
void emptyContentsFolder(const std::filesystem::path& directory) {
  const std::filesystem::path contents = directory / ProviderSnapshot::contentsDirectoryName;
  // A missing folder is no error for remove_all, and create_directories also makes `directory`
  // itself when needed, so both callers can start from a path that does not exist yet.
  std::filesystem::remove_all(contents);
  std::filesystem::create_directories(contents);
}

}  // namespace

ProviderSnapshot ProviderSnapshotHydrator::hydrate(const std::vector<RootRecord>& roots,
                                                   const std::vector<ItemRecord>& items,
                                                   const std::vector<DownloadedProviderFileContent>& downloadedContents,
                                                   const std::filesystem::path& directory, Date generatedAt) {
  emptyContentsFolder(directory);
  std::unordered_map<ItemID, const Bytes*> downloadedByID;
  // Keeps the first entry of a repeated ID, and stores a pointer so that the bytes are not copied.
  for (const auto& content : downloadedContents) downloadedByID.try_emplace(content.itemID, &content.data);
  const std::vector<ItemRecord> liveItems = liveItemsInDisplayOrder(items);
  const PlaceContent<Bytes> write = [](const Bytes& data, const std::filesystem::path& destination) {
    // Mode 0600 lets only the file's owner read and write the copy.
    AtomicFile::write(destination, data, 0600);
  };
  return writeDirectory(rootSnapshots(roots, liveItems), liveItems, downloadedByID, write, directory, generatedAt);
}

ProviderSnapshot ProviderSnapshotHydrator::hydrateStaged(const std::vector<RootRecord>& roots,
                                                         const std::vector<ItemRecord>& items,
                                                         const std::vector<StagedProviderFileContent>& stagedContents,
                                                         const std::filesystem::path& directory, Date generatedAt) {
  const std::vector<ItemRecord> liveItems = liveItemsInDisplayOrder(items);
  // Has to stay ahead of emptyContentsFolder, because a missing root item throws here while the
  // old contents are still there.
  std::vector<ProviderRootSnapshot> checkedRoots = rootSnapshots(roots, liveItems);
  emptyContentsFolder(directory);
  std::unordered_map<ItemID, const std::filesystem::path*> stagedByID;
  for (const auto& content : stagedContents) stagedByID.try_emplace(content.itemID, &content.file);
  const PlaceContent<std::filesystem::path> move = [](const std::filesystem::path& staged,
                                                      const std::filesystem::path& destination) {
    // Fails with filesystem_error across file systems instead of falling back to a copy. A moved
    // file is gone from its staged path, so a failure later in the loop leaves some staged files
    // moved and others where they were.
    std::filesystem::rename(staged, destination);
  };
  return writeDirectory(std::move(checkedRoots), liveItems, stagedByID, move, directory, generatedAt);
}

}  // namespace kestrova
