#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/index/IndexDiskEntry.h"
#include "agent/index/IndexMatch.h"
#include "agent/index/IndexRootContext.h"
#include "agent/index/SQLiteItemIndex.h"

namespace kestrova {

// Where the object with a file key lives now (an absolute path), or nothing. IndexDisk::currentPath
// in the agent; tests substitute a lookup that can answer.
using IndexCurrentPathLookup = std::function<std::optional<std::string>(std::string_view fileKey,
                                                                        const IndexRootContext& root)>;

// Decides, for a whole reconcile batch at once, which existing row every listed entry takes over
// (keeping the row keeps the item identifier, so phones see renames and moves instead of a deletion
// and a creation), which rows are gone, which folders can be committed, and which further folders
// must be listed first. Preference: the same file identity in the same folder, then the same
// identity anywhere in the root, then the same name and kind in the same folder.
//
// A folder is the row its name took over in its parent's listing. So a folder replaced under its
// name (deleted or moved away and made again, within one batch) keeps its row and identifier, and
// the rows below the old folder are matched against the new folder's entries: names that are
// there again keep their rows, the others are gone. That holds at every depth, whether the batch
// comes from file events or from a verification crawl.
//
// A listed folder whose row an entry of another folder or another name takes over has moved; its
// rows were read at the old place, so the batch lists it and every listed folder below it at the
// new place, where each takes the row its name took over, and matches the whole subtree again.
class IndexListingMatcher {
 public:
  explicit IndexListingMatcher(SQLiteItemIndex& index, IndexCurrentPathLookup currentPath);

  // Writer, with the index's `lock` held; reads only. Folders are worked through shallowest first
  // (then by root and names), so a shallower folder wins a contested row. `pathRows` is the
  // caller's folder-resolution cache, read and extended. With `allowRelocation`, rows that left a
  // listed folder are looked up on disk by file key and the folders leading to their new place are
  // named in `relocationFolders`. A folder listed without a row of its own takes the folder row
  // that its name took over in its parent's listing (stored in `pathRows`); what must be listed for
  // a replaced folder to be matched whole is named in `replacementFolders`, and what must be
  // listed for a listed folder that moved to be compared whole at its new place in `movedFolders`.
  // Throws IndexDatabaseError.
  IndexMatch matchBatch(const IndexFolderListings& listings, SQLiteItemIndex::FolderRowCache& pathRows,
                        bool allowRelocation);

 private:
  struct BatchState;

  // matchBatch's phases, in the order it runs them; each reads and extends `batch`.
  static void orderFolders(BatchState& batch);
  void loadFolders(BatchState& batch, SQLiteItemIndex::FolderRowCache& pathRows);
  static void claimRenamesInPlace(BatchState& batch);
  void claimMoves(BatchState& batch);
  void findRelocations(BatchState& batch, SQLiteItemIndex::FolderRowCache& pathRows);
  static void claimSameNames(BatchState& batch);
  static bool adoptClaimedFolderRows(BatchState& batch, SQLiteItemIndex::FolderRowCache& pathRows);
  static void placeFolders(BatchState& batch);
  static void dropUnplacedClaims(BatchState& batch);
  static void collectGone(BatchState& batch);
  void collectReplacementFolders(BatchState& batch);
  void collectMovedFolders(BatchState& batch);

  static void forgetFoldersBelow(SQLiteItemIndex::FolderRowCache& pathRows, const IndexFolderPath& path);
  static bool isOtherObject(const IndexItemRow& row, const IndexDiskEntry& entry);

  // Whether `candidate` is `rowID` or above it once the moves `batch` claimed so far are made.
  bool becomesOwnAncestor(const BatchState& batch, std::int64_t candidate, std::int64_t rowID);
  // Whether the object with `fileKey` is still where `row` says; false when the row has no place.
  bool stillAtOldPlace(const IndexItemRow& row, const IndexRootContext& root, const std::string& fileKey);

  SQLiteItemIndex& index_;
  IndexCurrentPathLookup currentPath_;
};

}  // namespace kestrova
