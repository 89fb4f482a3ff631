#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/snapshot/ProviderItemIdentityState.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotExportOptions.h"
#include "core/snapshot/ScanRootContext.h"
#include "core/snapshot/ScannedEntry.h"
#include "platform/files/DirectoryEntry.h"
#include "platform/files/FileStatus.h"

namespace kestrova {

// The facts of the file system a scan asks for beyond plain reads.
struct ProviderScanFileSystem {
  // Folders whose name ends in one of these are packages: one item, never entered. Empty: none.
  std::vector<std::string> packageSuffixes;
  // The UUID text of the volume on a device, or nothing (then the device number names the volume).
  std::function<std::optional<std::string>(std::uint64_t device)> volumeUUID;

  // No packages, volume UUIDs from VolumeUUID.
  static ProviderScanFileSystem system();
};

// One scan pass: the inputs (options, previous snapshot, identity state) and the running state that
// listing, ID resolution and item building share. One session serves one pass on one thread and is
// then dropped. Nothing here fails: every problem becomes a skipped path, a count or a missing
// answer. The only files a session touches are the cached copies in its contents folder.
//
// The one exception is a stop: once `stop` is requested, the walks, listings and scans throw
// ProviderSnapshotExportError::stopped() at their next entry, so a large first scan ends within
// one entry's work instead of running to its end (the agent's shutdown waits for it).
class ProviderSnapshotScanSession {
 public:
  using PathClaimScope = std::function<bool(const ProviderItemSnapshot&)>;
  // Items by the text of their IDs; the keys are views of the items' own ID text.
  using ItemsByIDText = std::unordered_map<std::string_view, const ProviderItemSnapshot*>;

  // `previous` is read, never changed: the agent hands in the document its cache holds.
  ProviderSnapshotScanSession(ProviderScanFileSystem fileManager, ProviderSnapshotExportOptions options,
                              std::filesystem::path contentsDirectory, Date generatedAt,
                              std::shared_ptr<const ProviderSnapshot> previous, ProviderItemIdentityState identity,
                              std::stop_token stop = {});
  ProviderSnapshotScanSession(ProviderScanFileSystem fileManager, ProviderSnapshotExportOptions options,
                              std::filesystem::path contentsDirectory, Date generatedAt,
                              std::optional<ProviderSnapshot> previous, ProviderItemIdentityState identity,
                              std::stop_token stop = {});
  ProviderSnapshotScanSession(const ProviderSnapshotScanSession&) = delete;
  ProviderSnapshotScanSession& operator=(const ProviderSnapshotScanSession&) = delete;
  // The session's maps are freed a slice at a time (ScanRelease) until the stop is requested; in a
  // process that is ending (ExitMemory), what is left of them and the previous snapshot are left to
  // the process's end rather than freed block by block.
  ~ProviderSnapshotScanSession();

  // --- Root contexts ---

  // Absolute, "." and ".." removed lexically and no trailing "/"; the disk is not consulted.
  static std::filesystem::path standardized(const std::filesystem::path& url);

  // Nothing when the folder is missing or not a folder (a link to a folder counts as one). The
  // previous items of the root are placed by their relative paths, rebuilt from parent links; an
  // item whose chain is broken, loops, or ends at a parentless item other than the root's own item
  // has no path, and neither has a tombstone.
  std::optional<ScanRootContext> makeRootContext(const std::filesystem::path& url) const;

  // --- Listing ---

  // The entries directly in `directoryURL` (whose path below the root is `relativeComponents`),
  // hidden names left out, sorted by the NFC code points of their names; nothing when the folder
  // cannot be listed in full (nothing is recorded then): it cannot be opened or read, or an entry's
  // status cannot be read for another reason than the entry being gone (a gone one is no entry).
  // Names that are not UTF-8 are recorded as unreadableAttributes and links as symbolicLink;
  // entries deeper than maxDepth are dropped without a record.
  std::optional<std::vector<ScannedEntry>> collectListing(const ScanRootContext& context,
                                                          const std::filesystem::path& directoryURL,
                                                          const std::vector<std::string>& relativeComponents);

  // Every entry below `directoryURL`, a folder before its contents; nothing when the folder itself
  // cannot be listed in full (as collectListing). Packages are not entered, links are recorded and
  // not followed, and folders at maxDepth are kept but not entered. A subfolder that cannot be
  // listed in full (it cannot be opened or read, or an entry's status cannot be read for another
  // reason than the entry being gone) is kept as an entry, but nothing below it is: its content is
  // not known, and its path (relative to the root) is added to `foldersNotRead` when given.
  std::optional<std::vector<ScannedEntry>> collectRecursive(const ScanRootContext& context,
                                                            const std::filesystem::path& directoryURL,
                                                            const std::vector<std::string>& relativeComponents,
                                                            std::vector<std::string>* foldersNotRead = nullptr);

  // The disk identity of the object at `path` (not following a link), or nothing when lstat fails
  // or the inode number is 0.
  static std::optional<FileSystemIdentity> fileSystemIdentity(const std::filesystem::path& path,
                                                              const ScanRootContext& context);
  static std::optional<FileSystemIdentity> fileSystemIdentity(const FileStatus& status, const ScanRootContext& context);

  // The one-line text of an error kept in a skipped item: its domain ("POSIX" for errno values), a
  // space and its code ("exception 0" for an error without either); an underlying (nested) error
  // of any type follows as " (<domain> <code>)".
  static std::string describe(std::error_code error);
  static std::string describe(const std::exception& error);

  // --- ID resolution ---

  // One ID per entry, in entry order, none of them claimed before in this session; all of them are
  // claimed afterwards. Tried for the whole batch in turn: the identity file (by disk identity, birth
  // agreeing, and, with a previous snapshot, the ID present there with the same kind and root), the
  // previous item at the same path (same kind, admitted by `pathClaimScope`), then a new ID. Earlier
  // entries win every contest.
  std::vector<ItemID> resolve(const std::vector<ScannedEntry>& entries, const ScanRootContext& context,
                              const PathClaimScope& pathClaimScope);

  // True for the root itself, and for a path where the previous snapshot has a folder (not a
  // package) and a folder still exists on disk (following links).
  bool isKnownExistingFolder(const std::string& relativePath, const ScanRootContext& context) const;

  // --- Item building ---

  // The snapshot record of one resolved entry. Files get "contents/<itemID>.bin" as cached path; by
  // the options their contents are hashed and copied (work skipped for a file whose size and
  // modification second are unchanged and whose copy and hash exist). A copy always matches the hash
  // it is recorded with. Content failures are recorded as contentUnreadable and mark the item
  // blocked. The generation never goes below the previous record's or the identity file's, and rises
  // by one when generationSignature() changed.
  ProviderItemSnapshot makeItem(const ScannedEntry& entry, const ItemID& itemID, const std::optional<ItemID>& parentID,
                                const ScanRootContext& context);

  // --- Scans ---

  // Every root of `roots` read whole, in order: a URL that is not a folder, or whose tree cannot be
  // walked, counts as unavailable; a second URL naming an already-scanned folder is ignored. The
  // identity entries of each scanned root are replaced by what this pass found; those of other
  // roots stay. An unavailable root is away, not empty: the previous snapshot's root record and
  // every item of that root are kept as they were (a folder moved aside for a moment must not have
  // a phone delete and then re-create each of its items); without a previous record a missing
  // folder is left out, and one that cannot be walked keeps just its root item.
  ProviderSnapshot fullScan(const std::vector<std::filesystem::path>& roots);

  // Patches `previous` (the snapshot this session was built with) by relisting only the folders
  // that `changedPaths` (absolute paths, existing or not) lead to, in every root that holds them (a
  // served folder inside another is listed under both). A folder new to the snapshot is read whole;
  // so is one moved into place (its ID was at another path) when a changed path names it or a path
  // below it, since its contents may have changed under the new name. Three answers:
  //   nothing            the previous snapshot does not fit the roots; the session is untouched and
  //                      the caller runs fullScan on it;
  //   a value of nothing no path led to a folder: nothing to write;
  //   a snapshot         the patched snapshot.
  std::optional<std::optional<ProviderSnapshot>> partialScan(const std::vector<std::filesystem::path>& roots,
                                                             const std::vector<std::string>& changedPaths,
                                                             const ProviderSnapshot& previous);

  // The record of the root folder itself; its generation rises when its name changed or it had a parent.
  ProviderItemSnapshot rootItem(const ScanRootContext& context) const;

  // Marks for removal every entry of the contents folder (sub-folders included) that `keeping`
  // does not reference, except names beginning with "." (copies in progress). Hears the stop
  // while it goes through the items.
  void collectUnreferencedCachedContents(const ProviderSnapshot& keeping);
  // Removes what was marked (a failure leaves that entry in place) and forgets the marks.
  void removeInvalidatedCachedContents();

  // Where a partial scan builds the item list of the document it answers (its copies of the
  // unchanged records): by default on the calling thread. `place` runs the work it is given, once,
  // before returning; the agent has the list built on the thread that keeps its cached documents,
  // so that the cache can keep the document as it is instead of copying it.
  using DocumentPlace = std::function<void(const std::function<void()>& work)>;
  void setDocumentPlace(DocumentPlace place) { documentPlace_ = std::move(place); }

  // --- State ---

  const ProviderSnapshotExportOptions& options() const { return options_; }
  const std::filesystem::path& contentsDirectory() const { return contentsDirectory_; }
  Date generatedAt() const { return generatedAt_; }
  const ProviderSnapshot* previous() const { return previous_.get(); }
  // These two tables are emptied by a partialScan that answers a snapshot, once it has relisted.
  const ItemsByIDText& previousByID() const { return previousByID_; }
  const std::unordered_map<ItemID, SyncGeneration>& identityGenerationByID() const { return identityGenerationByID_; }
  const ProviderItemIdentityState& identity() const { return identity_; }
  const std::vector<ProviderSnapshotSkippedItem>& skippedItems() const { return skippedItems_; }
  int unavailableRootCount() const { return unavailableRootCount_; }
  int rescannedDirectoryCount() const { return rescannedDirectoryCount_; }
  const std::unordered_set<ItemID>& claimed() const { return claimed_; }
  const std::vector<std::filesystem::path>& invalidatedCacheURLs() const { return invalidatedCacheURLs_; }
  // After a partialScan that answered a snapshot: the IDs of the items it built (again or new) and
  // of those it removed, each once. Every other item of its answer is the previous record as it
  // was, so what changed between the two documents lies among these. Empty otherwise.
  const std::vector<ItemID>& patchedItemIDs() const { return patchedItemIDs_; }
  // After a partialScan: how many previous items its root contexts placed by path. Only those on
  // the way to the changed paths and below the relisted folders, unless two previous items share an
  // ID or a name is not one path component (then every item of the roots, as makeRootContext does).
  std::size_t placedPreviousItemCount() const { return placedPreviousItemCount_; }

  // Throws ProviderSnapshotExportError::stopped() once the session's stop is requested.
  void throwIfStopped() const;
  // Test seam: runs at every throwIfStopped, before the stop is looked at, so that a test can
  // request the stop at an exact point of a scan.
  void setStopCheckObserver(std::function<void()> observer) { stopCheckObserver_ = std::move(observer); }

  // Hand the previous snapshot and the identity state over to the caller without copying them;
  // the session keeps neither afterwards (no scan may run on it after takePrevious).
  std::shared_ptr<const ProviderSnapshot> takePrevious();
  ProviderItemIdentityState takeIdentity();

 private:
  // partialScan's relisting and assembly; defined beside it.
  class PartialScan;

  // fullScan's hold on an unavailable root: appends the previous snapshot's record of `rootID` and
  // every previous item of it (claimed), unchanged; false when the previous snapshot has no such root.
  bool keepUnavailableRoot(const RootID& rootID, std::vector<ProviderRootSnapshot>& rootRecords,
                           std::vector<ProviderItemSnapshot>& items);
  // fullScan's hold on the folders of a root it could not list in full (`foldersNotRead`, found
  // again among `entries` under the identifiers `ids`): each keeps every previous item below it,
  // unchanged and claimed, when it is still the folder it was (the same identifier). Answers them.
  std::vector<ProviderItemSnapshot> keepFoldersNotRead(const ScanRootContext& context,
                                                       const std::vector<std::string>& foldersNotRead,
                                                       const std::vector<ScannedEntry>& entries,
                                                       const std::vector<ItemID>& ids);
  void skip(const ScanRootContext& context, std::string relativePath, ProviderSnapshotSkippedItem::Reason reason,
            std::optional<std::string> detail = std::nullopt);
  ScannedEntry makeEntry(const ScanRootContext& context, const std::filesystem::path& url,
                         const std::vector<std::string>& components, const DirectoryEntry& listed) const;
  DirectoryReadOptions readOptions() const;

  ProviderScanFileSystem fileManager_;
  ProviderSnapshotExportOptions options_;
  std::filesystem::path contentsDirectory_;
  Date generatedAt_;
  std::shared_ptr<const ProviderSnapshot> previous_;
  ItemsByIDText previousByID_;  // into previous_->items, without copies of the IDs
  std::unordered_map<ItemID, SyncGeneration> identityGenerationByID_;
  ProviderItemIdentityState identity_;
  std::vector<ProviderSnapshotSkippedItem> skippedItems_;
  int unavailableRootCount_ = 0;
  int rescannedDirectoryCount_ = 0;
  std::unordered_set<ItemID> claimed_;
  std::vector<std::filesystem::path> invalidatedCacheURLs_;
  std::vector<ItemID> patchedItemIDs_;
  std::size_t placedPreviousItemCount_ = 0;
  DocumentPlace documentPlace_;
  std::stop_token stop_;
  std::function<void()> stopCheckObserver_;
};

}  // namespace kestrova
