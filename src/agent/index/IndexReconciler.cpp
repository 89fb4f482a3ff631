#include "agent/index/IndexReconciler.h"

#include <mutex>
#include <unordered_set>

#include "core/v3/V3Error.h"

namespace kestrova {

namespace {

// Gives back every folder lock a reconcile call took, however the call ends.
class HeldFolderLocks {
 public:
  explicit HeldFolderLocks(IndexFolderLocks& locks) : locks_(locks) {}
  ~HeldFolderLocks() { locks_.release(keys_); }
  HeldFolderLocks(const HeldFolderLocks&) = delete;
  HeldFolderLocks& operator=(const HeldFolderLocks&) = delete;

  // Takes, all together, the keys not held yet.
  void add(const std::vector<std::string>& keys) {
    std::vector<std::string> fresh;
    for (const auto& key : keys) {
      if (!held_.contains(key)) fresh.push_back(key);
    }
    if (fresh.empty()) return;
    locks_.acquire(fresh);
    for (auto& key : fresh) {
      held_.insert(key);
      keys_.push_back(std::move(key));
    }
  }

 private:
  IndexFolderLocks& locks_;
  std::unordered_set<std::string> held_;
  std::vector<std::string> keys_;
};

}  // namespace

IndexReconciler::IndexReconciler(SQLiteItemIndex& index, const Clock& clock, IndexReconcilerOptions options)
    : index_(index),
      clock_(clock),
      options_(std::move(options)),
      matcher_(index, options_.currentPath),
      committer_(index, clock) {}

IndexBatchReport IndexReconciler::reconcile(const std::vector<IndexFolderPath>& folders,
                                            const SQLiteItemIndex::MetaPairs& meta, IndexBatchReport report,
                                            const IndexFolderPathSet& asFirstListing) {
  std::lock_guard batch(index_.batchLock());
  HeldFolderLocks folderLocks(index_.folderLocks());
  const auto& roots = index_.roots();
  const IndexExclusions& exclusions = index_.configuration().exclusions;

  IndexFolderListings listings;
  IndexFolderPathSet visited;
  std::vector<IndexFolderPath> pending = folders;
  for (int pass = 1;; ++pass) {
    while (!pending.empty()) {
      std::vector<IndexFolderPath> sweep;
      for (auto& path : pending) {
        if (path.root < 0 || static_cast<std::size_t>(path.root) >= roots.size()) continue;
        if (visited.insert(path).second) sweep.push_back(std::move(path));
      }
      pending.clear();
      if (sweep.empty()) break;

      std::vector<std::string> keys;
      {
        std::lock_guard guard(index_.lock());
        index_.writer().readTransaction([&] {
          SQLiteItemIndex::FolderRowCache cache;
          for (const auto& path : sweep) {
            if (const auto row = index_.resolveFolder(path, cache)) keys.push_back(row->itemID.rawValue());
          }
        });
      }
      // Waits while an API mutation works in one of these folders.
      folderLocks.add(keys);

      std::vector<IndexFolderPath> parents;
      for (auto& path : sweep) {
        const IndexRootContext& root = roots[static_cast<std::size_t>(path.root)];
        IndexListing listing = IndexDisk::list(root.urlFor(path.components).string(), root, exclusions, options_.disk);
        switch (listing.outcome) {
          case IndexListing::Outcome::listed:
            listings[std::move(path)] = std::move(listing.entries);
            break;
          case IndexListing::Outcome::missing:
            // The folder's row goes away with its parent's listing; a missing root changes nothing.
            if (auto parent = path.parent()) parents.push_back(std::move(*parent));
            break;
          case IndexListing::Outcome::unreadable:
            break;
        }
      }
      pending = std::move(parents);
    }

    std::lock_guard guard(index_.lock());
    SQLiteItemIndex::FolderRowCache pathRows;
    // One read transaction for the whole pass: every query of it would otherwise open and close
    // its own, taking and dropping the database's shared locks each time.
    const IndexMatch match = index_.writer().readTransaction(
        [&] { return matcher_.matchBatch(listings, pathRows, pass <= relocationPasses); });
    for (const auto& folder : match.relocationFolders) {
      if (!visited.contains(folder)) pending.push_back(folder);
    }
    if (!pending.empty()) continue;  // list the new places, then match everything again
    committer_.commitBatch(listings, match, pathRows, asFirstListing, meta, report);
    return report;
  }
}

void IndexReconciler::listOnDemand(const ItemID& folderID) {
  std::lock_guard batch(index_.batchLock());
  std::optional<IndexItemRow> found;
  IndexFolderPath path;
  {
    std::lock_guard guard(index_.lock());
    found = index_.folderRow(folderID);
    IndexView::ComponentsCache cache;
    auto folderPath = index_.path(found->rowID, found->rootID, cache);
    if (!folderPath) throw V3Error(V3ErrorCode::internalError, folderID);
    path = std::move(*folderPath);
  }
  const IndexItemRow& folder = *found;
  if (folder.listedAt) return;  // another writer listed it since the caller looked

  reconcile({path}, {}, IndexBatchReport{});

  std::lock_guard guard(index_.lock());
  const auto now = index_.row(folder.rowID);
  if (now && now->listedAt) return;
  // An unreadable folder is served with the rows it has; a root that cannot be read is refused.
  if (!folder.parentRowID) throw V3Error(V3ErrorCode::rootUnavailable, folder.itemID);
  index_.write([&] { markListed(folder.rowID); });
}

void IndexReconciler::markListed(std::int64_t rowID) {
  index_.writer().run("UPDATE items SET listed_at = ?, version_seq = ? WHERE rowid = ? AND listed_at IS NULL",
                      {dates::wholeSecondsSince1970(clock_.now()), index_.highWater(), rowID});
}

IndexBatchReport IndexReconciler::reconcileFolder(const ItemID& folderID, bool asFirstListing) {
  std::lock_guard batch(index_.batchLock());
  IndexFolderPath path;
  {
    std::lock_guard guard(index_.lock());
    const IndexItemRow folder = index_.folderRow(folderID);
    IndexView::ComponentsCache cache;
    auto found = index_.path(folder.rowID, folder.rootID, cache);
    if (!found) throw V3Error(V3ErrorCode::internalError, folderID);
    path = std::move(*found);
  }
  IndexFolderPathSet firstListing;
  if (asFirstListing) firstListing.insert(path);
  return reconcile({path}, {}, IndexBatchReport{}, firstListing);
}

}  // namespace kestrova
