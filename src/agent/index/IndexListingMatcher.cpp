#include "agent/index/IndexListingMatcher.h"
#include "agent/index/IndexDisk.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/v3/V3Error.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

struct ListedFolder {
  const IndexFolderPath* path = nullptr;
  const std::vector<IndexDiskEntry>* entries = nullptr;
  std::optional<IndexItemRow> row;
  std::vector<IndexItemRow> children;
};

// A missing birth on either side proves nothing; two recorded births must agree, so an inode
// number reused by a different file is not taken for the old one.
bool birthsCompatible(const std::optional<std::string>& rowBirth, const std::optional<std::string>& entryBirth) {
  return !rowBirth || !entryBirth || *rowBirth == *entryBirth;
}

// Names are equal under canonical equivalence: the NFC form is the map key.
std::string nameKey(std::string_view name) { return UnicodeText::nfc(name); }

const std::string& rowByFileKeySQL() {
  static const std::string text =
      "SELECT " + std::string(IndexItemRow::columns) + " FROM items WHERE root_id = ? AND file_key = ?";
  return text;
}

}  // namespace

IndexListingMatcher::IndexListingMatcher(SQLiteItemIndex& index, IndexCurrentPathLookup currentPath)
    : index_(index), currentPath_(std::move(currentPath)) {}

// One matchBatch call: the batch's folders in work order, the decisions so far and the row sets
// the preferences share.
struct IndexListingMatcher::BatchState {
  const IndexFolderListings& listings;
  IndexMatch match;
  std::vector<ListedFolder> folders;
  std::unordered_set<std::int64_t> listedRowIDs;
  std::unordered_set<std::int64_t> claimedRowIDs;
  std::unordered_set<std::int64_t> relocatingRowIDs;
  // The folder row each row claimed by a move goes under, so the ancestry this batch makes is seen.
  std::unordered_map<std::int64_t, std::int64_t> newParents;

  void claim(const IndexItemRow& row, const IndexFolderPath& path, int entryIndex) {
    match.claims[path].emplace(entryIndex, row);
    claimedRowIDs.insert(row.rowID);
  }
  bool isClaimedEntry(const IndexFolderPath& path, int entryIndex) const {
    const auto found = match.claims.find(path);
    return found != match.claims.end() && found->second.contains(entryIndex);
  }
};

IndexMatch IndexListingMatcher::matchBatch(const IndexFolderListings& listings,
                                           SQLiteItemIndex::FolderRowCache& pathRows, bool allowRelocation) {
  // A round that gives folders the rows their names took over can only then match the folders
  // below them: a chain of n such folders settles in n + 1 rounds, and no batch has more.
  for (std::size_t round = 0;; ++round) {
    BatchState batch{listings, {}, {}, {}, {}, {}};
    orderFolders(batch);
    loadFolders(batch, pathRows);
    claimRenamesInPlace(batch);
    claimMoves(batch);
    if (allowRelocation) findRelocations(batch, pathRows);
    claimSameNames(batch);
    if (round < listings.size() && adoptClaimedFolderRows(batch, pathRows)) continue;
    placeFolders(batch);
    dropUnplacedClaims(batch);
    collectGone(batch);
    collectReplacementFolders(batch);
    collectMovedFolders(batch);
    return std::move(batch.match);
  }
}

void IndexListingMatcher::orderFolders(BatchState& batch) {
  auto& folders = batch.folders;
  folders.reserve(batch.listings.size());
  for (const auto& [path, entries] : batch.listings) folders.push_back(ListedFolder{&path, &entries, std::nullopt, {}});
  // Depth order; ties broken by plan order so that the outcome does not depend on hashing.
  std::stable_sort(folders.begin(), folders.end(), [](const ListedFolder& left, const ListedFolder& right) {
    return IndexFolderPath::precedesInPlanOrder(*left.path, *right.path);
  });
}

// Load each folder's row and current children.
void IndexListingMatcher::loadFolders(BatchState& batch, SQLiteItemIndex::FolderRowCache& pathRows) {
  IndexView view = index_.writerView();
  for (auto& folder : batch.folders) {
    folder.row = index_.resolveFolder(*folder.path, pathRows);
    if (!folder.row) continue;
    folder.children = view.children(folder.row->rowID);
    batch.listedRowIDs.insert(folder.row->rowID);
  }
}

// The same file identity in the same folder: renames in place.
void IndexListingMatcher::claimRenamesInPlace(BatchState& batch) {
  for (const auto& folder : batch.folders) {
    if (!folder.row) continue;
    std::unordered_map<std::string_view, const IndexItemRow*> byFileKey;
    for (const auto& child : folder.children) {
      if (child.fileKey) byFileKey[*child.fileKey] = &child;
    }
    if (byFileKey.empty()) continue;
    const auto& entries = *folder.entries;
    for (std::size_t at = 0; at < entries.size(); ++at) {
      const IndexDiskEntry& entry = entries[at];
      if (!entry.fileKey) continue;
      const auto found = byFileKey.find(*entry.fileKey);
      if (found == byFileKey.end()) continue;
      const IndexItemRow& row = *found->second;
      if (row.kind == entry.kind && birthsCompatible(row.birth, entry.birth) &&
          !batch.claimedRowIDs.contains(row.rowID)) {
        batch.claim(row, *folder.path, static_cast<int>(at));
      }
    }
  }
}

// The same file identity anywhere in the root: moves between folders.
void IndexListingMatcher::claimMoves(BatchState& batch) {
  IndexDatabase& db = index_.writer();
  for (const auto& folder : batch.folders) {
    const IndexRootContext& root = index_.roots().at(static_cast<std::size_t>(folder.path->root));
    const auto& entries = *folder.entries;
    for (std::size_t at = 0; at < entries.size(); ++at) {
      const IndexDiskEntry& entry = entries[at];
      const int entryIndex = static_cast<int>(at);
      if (!entry.fileKey || batch.isClaimedEntry(*folder.path, entryIndex)) continue;
      const auto found = db.first(rowByFileKeySQL(), {root.rootID.rawValue(), *entry.fileKey},
                                  [](const IndexRow& row) { return IndexItemRow::read(row); });
      if (!found) continue;
      batch.match.keyHeld.insert(IndexEntryRef{*folder.path, entryIndex});

      const IndexItemRow& row = *found;
      if (!row.parentRowID || row.kind != entry.kind || !birthsCompatible(row.birth, entry.birth) ||
          batch.claimedRowIDs.contains(row.rowID)) {
        continue;
      }
      // Never place a folder inside itself or one of its own descendants, as they stand once the
      // moves already claimed in this batch are made: a folder may go into one that was below it
      // and has moved out from under it (the two swapped places).
      if (folder.row && becomesOwnAncestor(batch, row.rowID, folder.row->rowID)) continue;
      // The old folder is listed in this batch and tells the truth about what is still there; when
      // it is not, the item moved unless it is still at its old place too.
      if (!batch.listedRowIDs.contains(*row.parentRowID) && stillAtOldPlace(row, root, *entry.fileKey)) continue;
      batch.claim(row, *folder.path, entryIndex);
      if (folder.row) batch.newParents[row.rowID] = folder.row->rowID;
    }
  }
}

bool IndexListingMatcher::becomesOwnAncestor(const BatchState& batch, std::int64_t candidate, std::int64_t rowID) {
  std::int64_t current = rowID;
  // Bounded: claims of one batch cannot make a loop endless, but a damaged table could.
  for (std::size_t steps = 0; steps <= batch.newParents.size() + 4096; ++steps) {
    if (current == candidate) return true;
    if (const auto moved = batch.newParents.find(current); moved != batch.newParents.end()) {
      current = moved->second;
      continue;
    }
    const auto row = index_.row(current);
    if (!row || !row->parentRowID) return false;
    current = *row->parentRowID;
  }
  return true;
}

// The old folder is not listed: the item moved unless the same object is still at its old place
// (a second hard link).
bool IndexListingMatcher::stillAtOldPlace(const IndexItemRow& row, const IndexRootContext& root,
                                          const std::string& fileKey) {
  try {
    const std::filesystem::path oldPlace = index_.url(row);
    // Looked at with patience: the index's lock is held. A disk that does not answer tells nothing.
    const IndexDisk::Identity found = IndexDisk::identityWithin(root.path, oldPlace.string());
    return found.deviceAndInode && root.fileKey(found.deviceAndInode->first, found.deviceAndInode->second) == fileKey;
  } catch (const V3Error&) {
    return false;  // no location: treated as moved
  }
}

// Rows that left a listed folder: find their new place on disk.
void IndexListingMatcher::findRelocations(BatchState& batch, SQLiteItemIndex::FolderRowCache& pathRows) {
  const IndexExclusions& exclusions = index_.configuration().exclusions;
  for (const auto& folder : batch.folders) {
    for (const auto& child : folder.children) {
      if (batch.claimedRowIDs.contains(child.rowID) || !child.fileKey) continue;
      const IndexRootContext* root = index_.rootContext(child.rootID);
      if (root == nullptr) continue;
      const auto currentPath = currentPath_(*child.fileKey, *root);
      if (!currentPath) continue;
      auto components = root->relativeComponents(*currentPath);
      if (!components || components->empty()) continue;
      if (exclusions.dropsEvent(*components, child.kind != V3ItemKind::file)) continue;
      batch.relocatingRowIDs.insert(child.rowID);
      const auto chain = index_.foldersToList(IndexFolderPath{root->index, std::move(*components)}, pathRows);
      batch.match.relocationFolders.insert(batch.match.relocationFolders.end(), chain.begin(), chain.end());
    }
  }
}

// The same name and kind in the same folder: a file replaced under its name keeps its row.
void IndexListingMatcher::claimSameNames(BatchState& batch) {
  for (const auto& folder : batch.folders) {
    if (!folder.row) continue;
    std::unordered_map<std::string, const IndexItemRow*> byName;
    for (const auto& child : folder.children) {
      if (batch.claimedRowIDs.contains(child.rowID) || batch.relocatingRowIDs.contains(child.rowID)) continue;
      byName[nameKey(child.name)] = &child;
    }
    if (byName.empty()) continue;
    const auto& entries = *folder.entries;
    for (std::size_t at = 0; at < entries.size(); ++at) {
      const int entryIndex = static_cast<int>(at);
      if (batch.isClaimedEntry(*folder.path, entryIndex)) continue;
      const auto found = byName.find(nameKey(entries[at].name));
      if (found == byName.end()) continue;
      const IndexItemRow& row = *found->second;
      if (row.kind == entries[at].kind && !batch.claimedRowIDs.contains(row.rowID))
        batch.claim(row, *folder.path, entryIndex);
    }
  }
}

// A listed folder without a row of its own whose name in its parent's listing took over a folder
// row is that row's folder now: the old folder was replaced under its name (or renamed, and the
// batch lists its new name). Taking the row makes the rows below the old folder meet the new
// folder's entries instead of staying beside them. True when a folder took a row; everything is
// then matched again, since the folders below it can now be matched too.
bool IndexListingMatcher::adoptClaimedFolderRows(BatchState& batch, SQLiteItemIndex::FolderRowCache& pathRows) {
  std::unordered_map<IndexFolderPath, const ListedFolder*, IndexFolderPathHash> byPath;
  for (const auto& folder : batch.folders) byPath.emplace(*folder.path, &folder);
  bool adopted = false;
  for (const auto& folder : batch.folders) {
    if (folder.row || folder.path->isRoot()) continue;
    const IndexFolderPath parentPath = *folder.path->parent();
    const auto parent = byPath.find(parentPath);
    const auto claims = batch.match.claims.find(parentPath);
    // The parent may be new itself (a folder moved into a folder made in the same window): its
    // claims are made all the same, and it is placed when its own parent lists it.
    if (parent == byPath.end() || claims == batch.match.claims.end()) continue;
    const std::string& name = folder.path->components.back();
    for (const auto& [entryIndex, row] : claims->second) {
      const IndexDiskEntry& entry = parent->second->entries->at(static_cast<std::size_t>(entryIndex));
      if (entry.name != name) continue;
      // A row that is the own row of another listed folder stays with that folder.
      if (entry.kind != V3ItemKind::file && row.isFolderLike() && !batch.listedRowIDs.contains(row.rowID)) {
        pathRows[*folder.path] = row;
        forgetFoldersBelow(pathRows, *folder.path);
        adopted = true;
      }
      break;
    }
  }
  return adopted;
}

// The folders below `path` were resolved while it had no row; they are resolved again through it.
void IndexListingMatcher::forgetFoldersBelow(SQLiteItemIndex::FolderRowCache& pathRows, const IndexFolderPath& path) {
  std::erase_if(pathRows, [&](const auto& cached) {
    const IndexFolderPath& other = cached.first;
    return other.root == path.root && other.components.size() > path.components.size() &&
           std::equal(path.components.begin(), path.components.end(), other.components.begin());
  });
}

// Whether the entry is another object on disk than the one the row remembers. Without an identity
// on either side nothing says so.
bool IndexListingMatcher::isOtherObject(const IndexItemRow& row, const IndexDiskEntry& entry) {
  const bool otherKey = row.fileKey && entry.fileKey && *row.fileKey != *entry.fileKey;
  const bool otherBirth = row.birth && entry.birth && *row.birth != *entry.birth;
  return otherKey || otherBirth;
}

// A listed folder row kept by another folder under the same name describes the old folder's
// children, so the new folder is listed in this batch too (and then takes the row). A folder listed
// without a row whose name still leads to one learns which row it takes from its parent's listing.
void IndexListingMatcher::collectReplacementFolders(BatchState& batch) {
  for (const auto& folder : batch.folders) {
    if (!folder.row) {
      const auto parent = folder.path->parent();
      if (parent && !batch.listings.contains(*parent) && index_.folderRowByNames(*folder.path)) {
        batch.match.replacementFolders.push_back(*parent);
      }
      continue;
    }
    const auto claims = batch.match.claims.find(*folder.path);
    if (claims == batch.match.claims.end()) continue;
    for (const auto& [entryIndex, row] : claims->second) {
      const IndexDiskEntry& entry = folder.entries->at(static_cast<std::size_t>(entryIndex));
      if (entry.kind == V3ItemKind::file || !row.isFolderLike() || !row.listedAt || !isOtherObject(row, entry)) {
        continue;
      }
      IndexFolderPath replaced = *folder.path;
      replaced.components.push_back(entry.name);
      if (!batch.listings.contains(replaced)) batch.match.replacementFolders.push_back(std::move(replaced));
    }
  }
}

// A listed folder whose row an entry of another folder, or of another name, took over has moved:
// what its rows and those below it say was read at the old place, perhaps before later changes
// inside, so the folder and every listed folder below it are listed at the new place too.
void IndexListingMatcher::collectMovedFolders(BatchState& batch) {
  IndexView::ComponentsCache cache;
  for (const auto& folder : batch.folders) {
    const auto claims = batch.match.claims.find(*folder.path);
    if (claims == batch.match.claims.end()) continue;
    for (const auto& [entryIndex, row] : claims->second) {
      const IndexDiskEntry& entry = folder.entries->at(static_cast<std::size_t>(entryIndex));
      if (entry.kind != V3ItemKind::folder || row.kind != V3ItemKind::folder || !row.listedAt) continue;
      const bool otherParent = !folder.row || row.parentRowID != folder.row->rowID;
      if (!otherParent && row.name == entry.name) continue;
      IndexFolderPath moved = *folder.path;
      moved.components.push_back(entry.name);
      const auto oldComponents = index_.relativeComponents(row.rowID, cache);
      for (const std::int64_t below : index_.listedFolderSubtree(row.rowID)) {
        IndexFolderPath path = moved;
        if (below != row.rowID) {
          const auto components = index_.relativeComponents(below, cache);
          if (!oldComponents || !components || components->size() <= oldComponents->size()) continue;
          const auto suffix = components->begin() + static_cast<std::ptrdiff_t>(oldComponents->size());
          path.components.insert(path.components.end(), suffix, components->end());
        }
        if (!batch.listings.contains(path)) batch.match.movedFolders.push_back(std::move(path));
      }
    }
  }
}

// Placement: parents come first, so a chain of new folders is placed level by level.
void IndexListingMatcher::placeFolders(BatchState& batch) {
  for (const auto& folder : batch.folders) {
    if (folder.row) {
      batch.match.placed.insert(*folder.path);
      continue;
    }
    const auto parent = folder.path->parent();
    if (!parent || !batch.match.placed.contains(*parent)) continue;
    const auto parentListing = batch.listings.find(*parent);
    if (parentListing == batch.listings.end()) continue;
    const std::string wanted = nameKey(folder.path->components.back());
    const bool listedByParent =
        std::any_of(parentListing->second.begin(), parentListing->second.end(), [&](const IndexDiskEntry& entry) {
          return entry.kind != V3ItemKind::file && nameKey(entry.name) == wanted;
        });
    if (listedByParent) batch.match.placed.insert(*folder.path);
  }
}

// An unplaced folder commits nothing; the rows it claimed are held back from `gone` this pass.
void IndexListingMatcher::dropUnplacedClaims(BatchState& batch) {
  for (const auto& folder : batch.folders) {
    if (!batch.match.placed.contains(*folder.path)) batch.match.claims.erase(*folder.path);
  }
}

// Every child row of a listed folder that nothing claimed is gone.
void IndexListingMatcher::collectGone(BatchState& batch) {
  for (const auto& folder : batch.folders) {
    for (const auto& child : folder.children) {
      if (!batch.claimedRowIDs.contains(child.rowID)) batch.match.gone[*folder.path].push_back(child);
    }
  }
}

}  // namespace kestrova
