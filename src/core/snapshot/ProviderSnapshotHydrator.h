#pragma once

#include <filesystem>
#include <vector>

#include "core/records/ItemRecord.h"
#include "core/records/RootRecord.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The plaintext of one file's contents as downloaded by the phone.
struct DownloadedProviderFileContent {
  ItemID itemID;
  Bytes data;
  friend bool operator==(const DownloadedProviderFileContent&, const DownloadedProviderFileContent&) = default;
};

// A downloaded file's plaintext waiting in a file of its own, already checked against its item.
struct StagedProviderFileContent {
  ItemID itemID;
  std::filesystem::path file;
  friend bool operator==(const StagedProviderFileContent&, const StagedProviderFileContent&) = default;
};

// Phone side: turns the root and item records fetched from the record database, and the contents
// downloaded for some files, into a snapshot directory (provider-snapshot.json and "contents").
// Every call rebuilds the directory from scratch. Callers must not run two writers of one
// directory at once.
class ProviderSnapshotHydrator {
 public:
  // Empties and recreates "contents", writes one "<itemID>.bin" per live file with downloaded
  // contents (marked materialized), lists files without contents as pendingDownload and counts them
  // in skippedItemCount (the document has no skippedItems), keeps a folder's or package's own
  // syncState, leaves tombstones out, orders roots by display name, then writes the document and
  // returns it (dates as given, not normalised).
  //
  // An item ID that is not a safe file name (see ProviderItemNameSafety) never names a file: its
  // contents are not written and the item is listed as pendingDownload, so no record can make the
  // hydrator write outside "contents". The first downloaded content of an item ID counts; contents
  // for IDs that are not live files are ignored.
  //
  // Throws ProviderSnapshotExportError::missingRootItem for a root record without a live
  // parentless item (after "contents" was emptied, before anything is written), and
  // std::system_error (or std::filesystem::filesystem_error) for a file-system failure.
  static ProviderSnapshot hydrate(const std::vector<RootRecord>& roots, const std::vector<ItemRecord>& items,
                                  const std::vector<DownloadedProviderFileContent>& downloadedContents,
                                  const std::filesystem::path& directory, Date generatedAt);

  // The same snapshot for contents that wait in files, which are moved (renamed) into "contents"
  // rather than read: no content is ever held in memory, and each staged file must lie on the
  // directory's file system. Unlike hydrate, every root is checked before the directory changes,
  // so missingRootItem leaves it as it was. Staged files not moved in (unsafe or repeated item IDs,
  // IDs that are not live files) stay where they are, for the caller to remove.
  static ProviderSnapshot hydrateStaged(const std::vector<RootRecord>& roots, const std::vector<ItemRecord>& items,
                                        const std::vector<StagedProviderFileContent>& stagedContents,
                                        const std::filesystem::path& directory, Date generatedAt);
};

}  // namespace kestrova
