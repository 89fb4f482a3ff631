// Folder paths of SQLiteItemIndex: turning rows into positions below a root and back, for the
// reconciler, which names folders by where they are on disk rather than by their rows.

#include <sys/stat.h>

#include "agent/index/SQLiteItemIndex.h"
#include "agent/index/IndexDisk.h"

namespace kestrova {

namespace {

// Bounds the walk in isSelfOrAncestor, which a loop among parent_rowid values would otherwise keep
// going forever.
constexpr int maxParentReads = 4096;

}  // namespace

std::optional<IndexFolderPath> SQLiteItemIndex::path(std::int64_t rowID, const RootID& rootID,
                                                     IndexView::ComponentsCache& cache) {
  const IndexRootContext* root = rootContext(rootID);
  if (root == nullptr) return std::nullopt;
  auto components = writerView().relativeComponents(rowID, cache);
  if (!components) return std::nullopt;
  // The position stored here is what resolveFolder and folderRowByNames later use to index roots_.
  return IndexFolderPath{root->index, std::move(*components)};
}

std::vector<IndexFolderPath> SQLiteItemIndex::folderPaths(const std::vector<std::pair<std::int64_t, RootID>>& rows) {
  IndexView::ComponentsCache cache;
  std::vector<IndexFolderPath> paths;
  for (const auto& [rowID, rootID] : rows) {
    if (auto found = path(rowID, rootID, cache)) paths.push_back(std::move(*found));
  }
  return paths;
}

std::optional<IndexItemRow> SQLiteItemIndex::resolveFolder(const IndexFolderPath& path, FolderRowCache& cache) {
  // A stored empty result is a hit too, so a folder found to have no row is not looked up again.
  // An entry goes stale once rows or the disk change.
  if (const auto cached = cache.find(path); cached != cache.end()) return cached->second;
  const IndexRootContext& root = roots_.at(static_cast<std::size_t>(path.root));
  IndexView view = writerView();

  std::optional<IndexItemRow> result;
  if (path.isRoot()) {
    result = view.row(root.rowID);
  } else if (const auto parent = resolveFolder(*path.parent(), cache)) {
    // The parent was resolved by the same rules, so a replaced or missing ancestor leaves every
    // folder below it without a row.
    result = view.child(parent->rowID, path.components.back());
    if (result && !result->isFolderLike()) result.reset();
    // A row without a stored key is accepted by its name alone, with no look at the disk.
    if (result && result->fileKey) {
      // The name may now hold another object than the one the row remembers. A disk that does not
      // answer cannot tell: the row stands, and the listing that follows gives that root up.
      const IndexDisk::Identity found = IndexDisk::identityWithin(root.path, root.urlFor(path.components).string());
      if (found.deviceAndInode &&
          root.fileKey(found.deviceAndInode->first, found.deviceAndInode->second) != *result->fileKey) {
        result.reset();
      }
    }
  }
  // The recursion has already stored the ancestors: resolving a/b also leaves entries for a and
  // the root, which siblings then reuse.
  cache.emplace(path, result);
  return result;
}

std::optional<IndexItemRow> SQLiteItemIndex::folderRowByNames(const IndexFolderPath& path) {
  IndexView view = writerView();
  // If the root's own row is missing, the loop stops at once and the result is empty.
  auto current = view.row(roots_.at(static_cast<std::size_t>(path.root)).rowID);
  for (const auto& name : path.components) {
    if (!current) break;
    current = view.child(current->rowID, name);
    if (current && !current->isFolderLike()) current.reset();
  }
  return current;
}

std::vector<IndexFolderPath> SQLiteItemIndex::foldersToList(const IndexFolderPath& path, FolderRowCache& cache) {
  std::optional<IndexFolderPath> current = path.parent();
  if (!current) return {};
  std::vector<IndexFolderPath> chain{*current};
  // With a row only for a, the path a/b/c/d gives a/b/c, a/b, a: the ancestor that has the row is
  // included. The root check also guarantees that parent() below has a value.
  while (!resolveFolder(*current, cache) && !current->isRoot()) {
    current = current->parent();
    chain.push_back(*current);
  }
  return chain;
}

std::vector<std::int64_t> SQLiteItemIndex::listedFolderSubtree(std::int64_t rowID) {
  std::vector<std::int64_t> rowIDs;
  // The starting row is taken without any check. Below it only kind 0 with listed_at set is
  // followed, so an unlisted folder hides its whole subtree.
  db_->query(
      "WITH RECURSIVE sub(r) AS (SELECT ? UNION ALL\n"
      "  SELECT i.rowid FROM items i JOIN sub s ON i.parent_rowid = s.r WHERE i.kind = 0 AND i.listed_at IS NOT NULL)\n"
      "SELECT r FROM sub",
      {rowID}, [&](const IndexRow& row) {
        rowIDs.push_back(row.integer(0));
        return true;
      });
  return rowIDs;
}

bool SQLiteItemIndex::isSelfOrAncestor(std::int64_t candidate, std::int64_t rowID) {
  std::int64_t current = rowID;
  for (int reads = 0; reads < maxParentReads; ++reads) {
    // Comparing before reading lets a row match itself without a query.
    if (current == candidate) return true;
    const auto parent = db_->first("SELECT parent_rowid FROM items WHERE rowid = ?", {current},
                                   [](const IndexRow& row) { return row.optionalInteger(0); });
    // The outer optional is empty when the row does not exist, the inner one when its parent is
    // NULL; both end the chain.
    if (!parent || !*parent) return false;
    current = **parent;
  }
  return false;
}

void SQLiteItemIndex::storeMetaPairs(const MetaPairs& pairs) {
  // Opens no transaction, so the pairs commit or roll back with the caller's batch.
  for (const auto& [key, value] : pairs) db_->setMeta(key, value);
}

}  // namespace kestrova
