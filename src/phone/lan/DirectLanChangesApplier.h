#pragma once

#include <filesystem>
#include <vector>

#include "core/records/ItemKind.h"
#include "core/snapshot/DirectLanChangesV2Payload.h"
#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// Folds a change-feed body of the Mac into the phone's provider-snapshot.json. A bootstrap, a
// reset or a folder without a snapshot rebuilds the item list from the feed alone (keeping local
// pending uploads whose parent the feed lists); otherwise the feed's deletions and then its updates
// are merged into the stored list. Cached content files survive only while they still hold the
// item's content (same hash, or without hashes the same size and modification second); files no
// item names any more are deleted. The caller holds the folder's write lock; nothing here locks.
class DirectLanChangesApplier {
 public:
  struct AppliedChanges {
    ProviderSnapshot snapshot;  // exactly as written to provider-snapshot.json
    bool replaced = false;      // the item list was rebuilt from the feed alone
    bool hadExistingSnapshot = false;

    friend bool operator==(const AppliedChanges&, const AppliedChanges&) = default;
  };

  // Applies `changes` to the snapshot folder `folder` and writes the result (schema 1, the feed's
  // generatedAt, display order, no skipped items). Entries failing passesItemSafety are skipped.
  // Throws DirectLanSnapshotDownloaderError::invalidResponse for a feed that is not v2 schema 1 or
  // that carries an entry this phone cannot store (an unknown kind, an empty root, item root ID or
  // root field, a negative size or generation): checked before anything on disk is touched.
  // Throws ProviderSnapshotExportError::invalidCachedContentPath when a content file to delete is
  // named by anything but its item's own "contents/<id>.bin", std::system_error and JsonError for
  // the folder's files. After a failure provider-snapshot.json is as it was; content files
  // already deleted stay deleted.
  static AppliedChanges apply(const DirectLanChangesV2Payload& changes, const std::filesystem::path& folder);

  // The stored form of one entry: every field from the feed, the existing item's cached content
  // path only while isCachedContentStillValid, and the sync state that follows from both.
  // Throws invalidResponse for an entry that cannot be stored (see apply).
  static ProviderItemSnapshot itemSnapshot(const DirectLanChangesV2ItemPayload& entry,
                                           const ProviderItemSnapshot* existing);

  static bool isCachedContentStillValid(const ProviderItemSnapshot* existing, const DirectLanChangesV2ItemPayload& entry,
                                        ItemKind kind);

  // The entry's name may be a file name and its ID and parent ID (when given) may be file names.
  static bool passesItemSafety(const DirectLanChangesV2ItemPayload& entry);

  // Deletes the item's cached content file when it has one; throws as apply.
  static void removeCachedContentIfPresent(const ProviderItemSnapshot& item, const std::filesystem::path& folder);

  // Deletes the cached files of the previous file items whose path `current` no longer names.
  static void removeStaleCachedContents(const std::vector<ProviderItemSnapshot>& previous, const ProviderSnapshot& current,
                                        const std::filesystem::path& folder);
};

}  // namespace kestrova
