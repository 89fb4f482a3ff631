#include "agent/index/IndexReconciler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "agent/common/AgentLogLimiter.h"
#include "agent/index/IndexWorkStopped.h"

#include "core/v3/V3Error.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedRequestAdmission.h"
#include "platform/process/AllocatorTuning.h"

namespace kestrova {

namespace {

// Gives back every folder lock a reconcile call took, however the call ends.
class HeldFolderLocks {
 public:
  explicit HeldFolderLocks(IndexFolderLocks& locks) : locks_(locks) {}
  ~HeldFolderLocks() { locks_.release(keys_); }
  HeldFolderLocks(const HeldFolderLocks&) = delete;
  HeldFolderLocks& operator=(const HeldFolderLocks&) = delete;

  // Takes, all together, the keys not held yet, waiting while `keepWaiting` says so (see
  // IndexFolderLocks::acquireWhile); false, with none of them taken, once it says no.
  bool addWhile(const std::vector<std::string>& keys, const std::function<bool()>& keepWaiting) {
    std::vector<std::string> fresh;
    for (const auto& key : keys) {
      if (!held_.contains(key)) fresh.push_back(key);
    }
    if (fresh.empty()) return true;
    if (!locks_.acquireWhile(fresh, keepWaiting, lockLookInterval)) return false;
    for (auto& key : fresh) {
      held_.insert(key);
      keys_.push_back(std::move(key));
    }
    return true;
  }

  // How often a wait for a folder's lock looks whether the roots it is for still answer.
  static constexpr std::chrono::milliseconds lockLookInterval{100};

 private:
  IndexFolderLocks& locks_;
  std::unordered_set<std::string> held_;
  std::vector<std::string> keys_;
};

// How often a sweep's wait looks again whether the roots it lists still answer.
constexpr auto listingLookInterval = std::chrono::milliseconds(50);

// Waits while an API mutation works in one of these folders, but not on a root whose disk has
// stopped answering: a change held by that disk holds its folder's lock as long as the disk does,
// and every root's batches would wait behind this one. The folders of such a root leave the sweep
// owed, the root marked, as a listing given up on its disk leaves them; false when any did. Once
// `stopWaiting` (or `stop`) is set, no root is waited for.
bool lockFolders(SQLiteItemIndex& index, IndexVerificationMarks& marks, HeldFolderLocks& folderLocks,
                 std::vector<IndexFolderPath>& sweep, std::vector<std::pair<std::string, int>>& keys,
                 const std::atomic<bool>& stopWaiting, const std::atomic<bool>* stop) {
  const auto& roots = index.roots();
  const ServedDiskCalls& calls = ServedDiskCalls::shared();
  const auto answering = [&](int root) {
    if (stopWaiting.load() || (stop != nullptr && stop->load())) return false;
    return calls.answering(roots[static_cast<std::size_t>(root)].path);
  };
  bool gaveUp = false;
  for (;;) {
    std::vector<std::string> wanted;
    std::set<int> keyRoots;
    for (const auto& [key, root] : keys) {
      wanted.push_back(key);
      keyRoots.insert(root);
    }
    const bool locked = folderLocks.addWhile(
        wanted, [&] { return std::all_of(keyRoots.begin(), keyRoots.end(), answering); });
    if (locked) return !gaveUp;
    std::set<int> silent;
    for (const int root : keyRoots) {
      if (!answering(root)) silent.insert(root);
    }
    for (const int root : silent) marks.mark(root);
    gaveUp = gaveUp || !silent.empty();
    std::erase_if(sweep, [&](const IndexFolderPath& path) { return silent.contains(path.root); });
    std::erase_if(keys, [&](const auto& keyed) { return silent.contains(keyed.second); });
  }
}

}  // namespace

// The folders of one root in one sweep, with copies of what listing them needs: a thread held on a
// disk that does not answer may outlive the reconciler.
struct IndexReconciler::RootSweep {
  RootSweep(IndexRootContext rootContext, IndexExclusions rules, IndexDiskOptions options)
      : root(std::move(rootContext)), exclusions(std::move(rules)), disk(std::move(options)) {}

  IndexRootContext root;
  IndexExclusions exclusions;
  IndexDiskOptions disk;
  std::vector<std::pair<std::size_t, std::string>> folders;  // position in the sweep, path
  std::size_t next = 0;                                      // guarded by the sweep's lock
  std::size_t finished = 0;                                  // likewise
  bool givenUp = false;                                      // likewise

  // Under the sweep's lock.
  bool ended(const SweepListings&) const { return givenUp || finished == folders.size(); }
};

// What the threads of one sweep read, shared with them and written under its lock only.
struct IndexReconciler::SweepListings {
  explicit SweepListings(std::size_t count) : listings(count, IndexListing::rootAway()), logLines(count) {}

  std::mutex lock;
  std::condition_variable progressed;
  std::vector<IndexListing> listings;
  std::vector<std::vector<std::string>> logLines;
  bool abandoned = false;  // the sweep was answered without what is still being read

  // Lists the root's folders not taken yet, one at a time, each call marked under the root.
  void listAll(RootSweep& rootSweep) {
    for (;;) {
      std::size_t taken = 0;
      {
        std::lock_guard guard(lock);
        if (abandoned || rootSweep.givenUp || rootSweep.next >= rootSweep.folders.size()) return;
        taken = rootSweep.next++;
      }
      const auto& [position, path] = rootSweep.folders[taken];
      std::vector<std::string> lines;
      IndexDiskOptions disk = rootSweep.disk;
      disk.log = [&lines](const std::string& line) { lines.push_back(line); };
      IndexListing listing;
      {
        const ServedDiskCalls::Mark mark(ServedDiskCalls::shared(), rootSweep.root.path);
        // On a detached thread nothing may escape (it would end the process): a folder whose
        // listing failed outright (no memory for it) reads as cut short, and is listed again later.
        try {
          listing = IndexDisk::list(path, rootSweep.root, rootSweep.exclusions, disk);
        } catch (...) {
          listing = IndexListing::cutShort(ENOMEM);
        }
      }
      {
        std::lock_guard guard(lock);
        if (abandoned || rootSweep.givenUp) return;
        listings[position] = std::move(listing);
        logLines[position] = std::move(lines);
        ++rootSweep.finished;
      }
      progressed.notify_all();
    }
  }

  // Under the lock: the root's folders not listed yet stay rootAway, and its threads list no more.
  void giveUp(RootSweep& rootSweep) { rootSweep.givenUp = true; }
};

IndexReconciler::IndexReconciler(SQLiteItemIndex& index, const Clock& clock, IndexReconcilerOptions options)
    : index_(index),
      clock_(clock),
      options_(std::move(options)),
      matcher_(index, options_.currentPath),
      committer_(index, clock),
      marks_(options_.onRootMarked) {}

IndexBatchReport IndexReconciler::reconcile(const std::vector<IndexFolderPath>& folders,
                                            const SQLiteItemIndex::MetaPairs& meta, IndexBatchReport report,
                                            const IndexFolderPathSet& asFirstListing, const std::atomic<bool>* stop) {
  std::lock_guard batch(index_.batchLock());
  HeldFolderLocks folderLocks(index_.folderLocks());
  const auto& roots = index_.roots();

  IndexFolderListings listings;
  IndexFolderPathSet visited;
  std::vector<IndexFolderPath> pending = folders;
  std::vector<IndexFolderPath> readNow;  // listed, or found missing: no longer owed a listing
  bool rootFoundAway = false;
  for (int pass = 1;; ++pass) {
    while (!pending.empty()) {
      std::vector<IndexFolderPath> sweep;
      for (auto& path : pending) {
        if (path.root < 0 || static_cast<std::size_t>(path.root) >= roots.size()) continue;
        if (visited.insert(path).second) sweep.push_back(std::move(path));
      }
      pending.clear();
      if (sweep.empty()) break;

      std::vector<std::pair<std::string, int>> keys;  // a folder's lock and the root it lies in
      {
        std::lock_guard guard(index_.lock());
        index_.writer().readTransaction([&] {
          SQLiteItemIndex::FolderRowCache cache;
          for (const auto& path : sweep) {
            // A folder replaced under its name has no row of its own yet; it is likely to take the
            // row its name leads to, so that row's lock is taken as well.
            auto row = index_.resolveFolder(path, cache);
            if (!row) row = index_.folderRowByNames(path);
            if (row) keys.emplace_back(row->itemID.rawValue(), path.root);
          }
        });
      }
      if (!lockFolders(index_, marks_, folderLocks, sweep, keys, stopWaiting_, stop)) rootFoundAway = true;

      std::vector<IndexListing> sweepListings = listFolders(sweep, stop);
      std::vector<IndexFolderPath> nextSweep;
      for (std::size_t at = 0; at < sweep.size(); ++at) {
        IndexFolderPath& path = sweep[at];
        IndexListing& listing = sweepListings[at];
        switch (listing.outcome) {
          case IndexListing::Outcome::listed:
            // Readable again, folders below it that could not be read may be too.
            for (auto& below : unreadableBelow(path)) nextSweep.push_back(std::move(below));
            readNow.push_back(path);
            listings[std::move(path)] = std::move(listing.entries);
            break;
          case IndexListing::Outcome::missing:
            readNow.push_back(path);
            // The folder's row goes away with its parent's listing; a missing root changes no row.
            if (auto parent = path.parent()) {
              nextSweep.push_back(std::move(*parent));
            } else {
              marks_.mark(path.root);
              rootFoundAway = true;
            }
            break;
          case IndexListing::Outcome::unreadable:
            if (path.isRoot()) {
              marks_.mark(path.root);
              rootFoundAway = true;
              break;
            }
            // What changed in it meanwhile is looked at when it, or a folder above it (whose mode
            // may be what shut it), is next listed, or when the owed folders are listed again.
            oweListing(path, listing);
            break;
          case IndexListing::Outcome::cutShort:
            // The folder is there and opens (a root too: it is no served folder away), but what it
            // holds is unknown: its rows stay, and it is owed a listing as an unreadable one is.
            oweListing(path, listing);
            break;
          case IndexListing::Outcome::rootAway:
            // What changed below it while it was away would be dropped with this listing: the
            // mark (and the stored flag) makes the index look again once it is back.
            marks_.mark(path.root);
            rootFoundAway = true;
            break;
        }
      }
      pending = std::move(nextSweep);
    }

    std::lock_guard guard(index_.lock());
    SQLiteItemIndex::FolderRowCache pathRows;
    // One read transaction for the whole pass: every query of it would otherwise open and close
    // its own, taking and dropping the database's shared locks each time.
    const IndexMatch match = index_.writer().readTransaction(
        [&] { return matcher_.matchBatch(listings, pathRows, pass <= relocationPasses); });
    for (const auto* named : {&match.relocationFolders, &match.replacementFolders, &match.movedFolders}) {
      for (const auto& folder : *named) {
        if (!visited.contains(folder)) pending.push_back(folder);
      }
    }
    // List the new places, the replaced folders and the moved subtrees, then match everything again.
    if (!pending.empty()) continue;
    if (stop && stop->load()) throw IndexWorkStopped();
    if (rootFoundAway) report.verificationNeeded = true;
    committer_.commitBatch(listings, match, pathRows, asFirstListing, meta, report, stop);
    // Only once committed: a call that fails before leaves them owed.
    for (const auto& path : readNow) {
      if (forgetUnreadable(path) && listings.contains(path)) {
        logListingLine("index: listed " + folderText(path) + " again");
      }
    }
    if (listings.size() >= foldersPerListingThread) {
      // Most of these were read on helper threads, now ended: the memory comes back to the
      // system as it is freed instead of staying resident at the top of their heaps.
      const AllocatorTuning::GivingBackHeapTops givingBack;
      listings = {};
    }
    return report;
  }
}

std::vector<IndexFolderPath> IndexReconciler::unreadableBelow(const IndexFolderPath& folder) const {
  std::vector<IndexFolderPath> below;
  const auto found = unreadableFolders_.find(folder.root);
  if (found == unreadableFolders_.end()) return below;
  const auto isBelow = [&](const std::vector<std::string>& components) {
    return components.size() > folder.components.size() &&
           std::equal(folder.components.begin(), folder.components.end(), components.begin());
  };
  // In lexicographic order the folders below `folder` come right after it, together.
  const auto& paths = found->second;
  for (auto it = paths.upper_bound(folder.components); it != paths.end() && isBelow(*it); ++it) {
    below.push_back(IndexFolderPath{folder.root, *it});
  }
  return below;
}

bool IndexReconciler::forgetUnreadable(const IndexFolderPath& folder) {
  const auto found = unreadableFolders_.find(folder.root);
  if (found == unreadableFolders_.end()) return false;
  const bool owed = found->second.erase(folder.components) > 0;
  if (found->second.empty()) unreadableFolders_.erase(found);
  return owed;
}

void IndexReconciler::oweListing(const IndexFolderPath& folder, const IndexListing& listing) {
  if (!unreadableFolders_[folder.root].insert(folder.components).second) return;
  // Once per failure, however often the folder is listed again meanwhile and fails again.
  logListingLine("index: cannot list " + folderText(folder) + " (" + std::generic_category().message(listing.error) +
                 "); what it holds stays as last listed until it can be read");
  if (options_.onListingOwed) options_.onListingOwed();
}

std::string IndexReconciler::folderText(const IndexFolderPath& folder) const {
  return index_.roots()[static_cast<std::size_t>(folder.root)].urlFor(folder.components).string();
}

void IndexReconciler::logListingLine(const std::string& line) const {
  if (options_.disk.log) {
    options_.disk.log(line);
  } else {
    AgentLogLimiter::shared().log(line, clock_.now());
  }
}

std::size_t IndexReconciler::owedListings() {
  std::lock_guard batch(index_.batchLock());
  std::size_t owed = 0;
  for (const auto& [root, folders] : unreadableFolders_) owed += folders.size();
  return owed;
}

bool IndexReconciler::owesListing(const IndexFolderPath& folder) {
  std::lock_guard batch(index_.batchLock());
  const auto found = unreadableFolders_.find(folder.root);
  return found != unreadableFolders_.end() && found->second.contains(folder.components);
}

IndexBatchReport IndexReconciler::reconcileOwed() {
  std::lock_guard batch(index_.batchLock());
  std::vector<IndexFolderPath> owed;
  for (const auto& [root, folders] : unreadableFolders_) {
    for (const auto& components : folders) owed.push_back(IndexFolderPath{root, components});
  }
  if (owed.empty()) return {};
  return reconcile(owed, {}, IndexBatchReport{});
}

std::vector<IndexListing> IndexReconciler::listFolders(const std::vector<IndexFolderPath>& folders,
                                                      const std::atomic<bool>* stop) {
  const auto& roots = index_.roots();
  const IndexExclusions& exclusions = index_.configuration().exclusions;
  auto sweep = std::make_shared<SweepListings>(folders.size());
  std::map<int, std::vector<std::size_t>> foldersByRoot;
  for (std::size_t at = 0; at < folders.size(); ++at) foldersByRoot[folders[at].root].push_back(at);

  ServedDiskCalls& calls = ServedDiskCalls::shared();
  std::map<int, std::shared_ptr<RootSweep>> rootSweeps;
  for (auto& [rootIndex, positions] : foldersByRoot) {
    const IndexRootContext& root = roots[static_cast<std::size_t>(rootIndex)];
    auto rootSweep = std::make_shared<RootSweep>(root, exclusions, options_.disk);
    rootSweep->disk.log = nullptr;
    for (const std::size_t at : positions) {
      rootSweep->folders.emplace_back(at, root.urlFor(folders[at].components).string());
    }
    rootSweeps.emplace(rootIndex, rootSweep);
    // A root with a call standing still beyond patience already is not asked: its folders stay owed.
    if (!calls.answering(root.path)) {
      sweep->giveUp(*rootSweep);
      continue;
    }
    const std::size_t threads = std::clamp<std::size_t>(
        positions.size() / foldersPerListingThread, 1, std::max<std::size_t>(options_.listingThreads, 1));
    for (std::size_t thread = 0; thread < threads; ++thread) {
      try {
        std::thread([sweep, rootSweep] { sweep->listAll(*rootSweep); }).detach();
      } catch (const std::system_error&) {
        // Without a thread of its own the listing is done here, waiting as long as the disk does.
        if (thread == 0) sweep->listAll(*rootSweep);
        break;
      }
    }
  }

  // Waits for the roots that answer, for as long as their listings move (a big folder, a slow disk);
  // one whose call has stood still beyond patience is given up (its folders read as rootAway, so
  // they stay owed and the root is looked at again), and so is every root once the reconciler stops
  // waiting.
  std::unique_lock guard(sweep->lock);
  for (;;) {
    if (stop && stop->load()) {
      sweep->abandoned = true;
      throw IndexWorkStopped();
    }
    bool waiting = false;
    for (auto& [rootIndex, rootSweep] : rootSweeps) {
      if (rootSweep->ended(*sweep)) continue;
      if (stopWaiting_ || !calls.answering(rootSweep->root.path)) {
        sweep->giveUp(*rootSweep);
      } else {
        waiting = true;
      }
    }
    if (!waiting) break;
    sweep->progressed.wait_for(guard, listingLookInterval);
  }
  sweep->abandoned = true;
  std::vector<IndexListing> listings = std::move(sweep->listings);
  std::vector<std::vector<std::string>> logLines = std::move(sweep->logLines);
  guard.unlock();

  // Skipped names are reported from this thread, in the order of the folders.
  for (const auto& lines : logLines) {
    for (const auto& line : lines) {
      if (options_.disk.log) {
        options_.disk.log(line);
      } else {
        AgentLogLimiter::shared().log(line, "index", clock_.now());
      }
    }
  }
  // Listings cut short read as unreadable, which would settle their folders: none is used.
  if (stop && stop->load()) throw IndexWorkStopped();
  return listings;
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
  // Only now does the phone's request work on the folder's disk: a request that waited here for
  // another one's listing of the same folder (a phone asking again after its own time limit) never
  // counted against the root's bound of requests, which is for those at work on its disk.
  if (const IndexRootContext* root = index_.rootContext(folder.rootID);
      root && !ServedRequestAdmission::admit(root->path)) {
    throw V3Error(V3ErrorCode::rootUnavailable, folder.itemID);
  }

  const IndexBatchReport report = reconcile({path}, {}, IndexBatchReport{});

  std::lock_guard guard(index_.lock());
  const auto now = index_.row(folder.rowID);
  if (now && now->listedAt) return;
  // Not read for its served folder (away, or its disk not answering): not settled either.
  if (report.verificationNeeded) throw V3Error(V3ErrorCode::rootUnavailable, folder.itemID);
  // A root that cannot be read, and a folder that could not be read in full, are refused: the rows
  // such a folder has are not its content, and stamping them listed would serve them as all of it.
  // It stays owed and unlisted, so the next request, or the listing of the owed folders, reads it.
  if (!folder.parentRowID || owesListing(path)) throw V3Error(V3ErrorCode::rootUnavailable, folder.itemID);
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
