#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotExportOptions.h"
#include "core/snapshot/ProviderSnapshotScanResult.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"

namespace kestrova {

// Turns a list of root folders into a snapshot directory: the "contents" folder of cached copies,
// provider-snapshot.json and, when asked, the item identity file. Each call runs one scan session
// and keeps nothing; the files are the whole state. The exporter takes no lock: callers sharing the
// directory with other writers hold ProviderSnapshotAccessCoordinator around the call.
//
// A call that fails part-way leaves what it did (a created contents folder, cached copies, possibly
// a replaced snapshot document); the next call starts from what is on disk.
class ProviderSnapshotExporter {
 public:
  explicit ProviderSnapshotExporter(ProviderScanFileSystem fileManager = ProviderScanFileSystem::system());

  // A full scan into `contentsDirectory` (created when missing); writes no document, removes nothing.
  ProviderSnapshot build(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& contentsDirectory,
                         Date generatedAt, const ProviderSnapshotExportOptions& options) const;

  // A full scan from the snapshot stored in `to` (if any), written into `to`.
  ProviderSnapshot exportSnapshot(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& to,
                                  Date generatedAt, const ProviderSnapshotExportOptions& options,
                                  const std::optional<std::filesystem::path>& identityStateURL = std::nullopt) const;

  // A partial scan over `changedPaths` from the snapshot stored in `to`, else a full scan.
  ProviderSnapshotScanResult exportChanges(const std::vector<std::filesystem::path>& roots,
                                           const std::vector<std::string>& changedPaths,
                                           const std::filesystem::path& to, Date generatedAt,
                                           const ProviderSnapshotExportOptions& options,
                                           const std::optional<std::filesystem::path>& identityStateURL = std::nullopt) const;

  // The whole pipeline: contents folder; previous snapshot (`previousSnapshot`, else the one in
  // `to`, an unreadable one counting as none); identity state (empty without `identityStateURL`);
  // a partial scan when `changedPaths` and a previous snapshot are both there, else (or when the
  // partial scan refuses) a full scan that also marks unreferenced cached copies; removal of the
  // marked copies; the snapshot document; the identity file stamped with `generatedAt`.
  // A partial scan that finds nothing to relist writes and removes nothing and answers the previous
  // snapshot with wroteSnapshot false. Throws std::system_error when the contents folder cannot be
  // made or a file cannot be written (after a failed document write the identity file is untouched).
  //
  // `beforeReplacing`, when given, is called with the previous snapshot (null for none) and the new
  // one after the scan and before anything is removed or written; whatever it throws ends the
  // export with the old document still in place. The agent journals the change there, so that a crash can never leave
  // a new document whose change the journal lacks. After a partial scan it also gets the IDs the
  // scan patched (ProviderSnapshotScanSession::patchedItemIDs): every item whose ID is not among
  // them is the same record in both documents. After a full scan that list is null.
  //
  // `stop`, once requested, ends the export with ProviderSnapshotExportError::stopped() at the next
  // entry of the scan, before the previous snapshot is loaded or the writing begins (the hook
  // included), at the next piece of the document or of the identity file, or between the two. A
  // file being written when the stop comes is left as it was; one written before stays replaced.
  // A stop before the writing has written nothing but cached copies.
  //
  // `documentPlace`, when given, is where a partial scan builds its document's item list (see
  // ProviderSnapshotScanSession::setDocumentPlace); a full scan builds its own as it goes.
  using ReplacementHook = std::function<void(const ProviderSnapshot* previous, const ProviderSnapshot& next,
                                             const std::vector<ItemID>* patchedItemIDs)>;
  ProviderSnapshotScanResult exportScan(const std::vector<std::filesystem::path>& roots,
                                        const std::optional<std::vector<std::string>>& changedPaths,
                                        const std::filesystem::path& to, Date generatedAt,
                                        const ProviderSnapshotExportOptions& options,
                                        const std::optional<std::filesystem::path>& identityStateURL,
                                        std::shared_ptr<const ProviderSnapshot> previousSnapshot,
                                        const ReplacementHook& beforeReplacing = {}, std::stop_token stop = {},
                                        ProviderSnapshotScanSession::DocumentPlace documentPlace = {}) const;

  // Where the item's cached copy lies in `directory`. Pure: the disk is not consulted. Throws
  // ProviderSnapshotExportError::invalidCachedContentPath for an item without a cached path (empty
  // text), an absolute path, or a path with a ".." component, so a snapshot from elsewhere can
  // never point a reader outside the directory.
  static std::filesystem::path cachedContentURL(const ProviderItemSnapshot& item, const std::filesystem::path& directory);

 private:
  ProviderScanFileSystem fileManager_;
};

}  // namespace kestrova
