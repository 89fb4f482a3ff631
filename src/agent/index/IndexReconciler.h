#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/index/IndexBatchReport.h"
#include "agent/index/IndexDisk.h"
#include "agent/index/IndexFolderLister.h"
#include "agent/index/IndexFolderPath.h"
#include "agent/index/IndexListingCommitter.h"
#include "agent/index/IndexListingMatcher.h"
#include "agent/index/IndexVerificationMarks.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/records/Identifier.h"
#include "platform/time/Clock.h"

namespace kestrova {

struct IndexReconcilerOptions {
  // How directories are read (package suffixes), and where the reconciler's listing lines go
  // (names skipped as unencodable, listings that failed and listed again); unset: the agent's log.
  IndexDiskOptions disk;
  // Where an object lives now, by file key; IndexDisk::currentPath (which never knows) by default.
  IndexCurrentPathLookup currentPath = IndexDisk::currentPath;
  // Threads (the calling one included) that list the folders of one sweep; at least 1. Listing is
  // one statx per entry, so a crawl step of many folders lists them side by side.
  std::size_t listingThreads = 4;
  // Told of each served folder newly marked for verification (see verificationMarks()), from the
  // thread that marked it, while that thread holds `batchLock`: it must not wait for the index.
  IndexVerificationMarks::Observer onRootMarked;
  // Told each time a folder becomes owed a listing (see reconcile), likewise from the thread that
  // found it, holding `batchLock`: someone must call reconcileOwed() later, since a disk error that
  // stops, or a mode that allows the agent again, may raise no event.
  std::function<void()> onListingOwed;
};

// Brings the rows of a set of folders in line with the disk. Every change the index takes from
// the disk (crawl steps, verification crawls, file-event batches, listing on demand) goes through
// reconcile(): it lists the folders, widens the batch to the parents of vanished folders, to the
// folders a move touches, to folders replaced under their names (at any depth, so no row of a
// replaced folder outlives it) and to the whole listed subtree of a folder that moved (so no row
// below it keeps what the folder held before it moved), matches entries to rows, and commits chunk
// by chunk with journal records.
//
// Locks: `batchLock` for a whole call (held while the disk is read, each root on threads of its own
// and with patience, so that a disk that stops answering holds no other root's batch), the folder locks of the
// folders being reworked (so API mutations of those folders wait), and `lock` only while rows are
// resolved, matched and committed, never while reading the disk or waiting for folder locks. All
// of them are released on every path out.
class IndexReconciler final : public IndexFolderLister {
 public:
  IndexReconciler(SQLiteItemIndex& index, const Clock& clock, IndexReconcilerOptions options = {});

  // Lists `folders` (a path given twice, or reached again, is listed once; paths of roots that do
  // not exist are skipped) and commits what changed. A missing folder hands its parent to the next
  // listing sweep; a missing root folder keeps its rows. A folder whose listing failed (unreadable
  // below a root, or cut short, a root's included) keeps its rows, as many or as few as it has,
  // and is owed a listing: "index: cannot list <path> (<error>); ..." is logged once as it becomes
  // owed, onListingOwed is told, and it is listed again, in the same call, whenever it or a folder
  // above it is listed (a mode changed above it is what may have shut it and opened it again), and
  // by reconcileOwed(), until a committed call lists it ("index: listed <path> again") or finds it
  // gone. A folder that cannot be listed because its served folder is away, swapped or unreadable
  // (the root folder missing or unreadable, or any folder refused as IndexListing::rootAway) marks
  // that served folder (verificationMarks()) and sets `verificationNeeded` in the report, so what
  // changed there is looked at again rather than dropped. `meta` and, when
  // `report.verificationNeeded` is set, "verification_needed" = "1" are stored with the last chunk.
  // Folders in `asFirstListing` are committed as first listings (no created records). Returns
  // `report` with this call's counts added. Must be entered without `lock` held.
  // Throws IndexDatabaseError; chunks committed before a failure stay committed. Once `stop` (when
  // given) reads true, listing ends at the next folder and the call throws IndexWorkStopped
  // without committing anything, so a crawl hears a stop within one folder's listing; a stop that
  // comes while the chunks are written rolls back the chunk in progress (earlier ones stay).
  IndexBatchReport reconcile(const std::vector<IndexFolderPath>& folders, const SQLiteItemIndex::MetaPairs& meta,
                             IndexBatchReport report, const IndexFolderPathSet& asFirstListing = {},
                             const std::atomic<bool>* stop = nullptr);

  // Lists a folder that was never listed, so its children can be paged (the index's list() calls
  // it as its folder lister). A folder another writer listed meanwhile is left alone; a vanished
  // non-root folder whose row outlives the listing ends up stamped listed with the rows it had.
  // V3Error notFound or notAFolder for the folder, internalError when its path cannot be derived,
  // rootUnavailable for a root folder that cannot be listed, for a folder whose listing failed
  // (unreadable or cut short: it stays unlisted and owed, its rows not taken for its content), for
  // a folder not read because its served folder is away or its disk does not answer (it stays
  // unlisted), or because the phone's
  // request this thread answers is not let into its root (ServedRequestAdmission), asked only once
  // this call is the one to list it: a request that waits for another's listing is not at work on
  // the disk.
  void listOnDemand(const ItemID& folderID) override;

  // Stamps a folder row listed (now, version_seq = the high-water mark) without reading the disk,
  // unless it is listed already or gone. Writer, inside a write transaction; writes no record.
  void markListed(std::int64_t rowID);

  // Relists one folder now, listed or not; as a first listing when `asFirstListing`. Same errors as
  // listOnDemand except rootUnavailable; never stamps a folder whose listing failed.
  IndexBatchReport reconcileFolder(const ItemID& folderID, bool asFirstListing = false);

  // Lists again every folder owed a listing (see reconcile), as one reconcile call; those that fail
  // again stay owed, without a new log line. An empty report when none is owed. Same errors as
  // reconcile; must be entered without `lock` held.
  IndexBatchReport reconcileOwed();
  // How many folders are owed a listing, and whether `folder` is; any thread (they take batchLock).
  std::size_t owedListings();
  bool owesListing(const IndexFolderPath& folder);

  // The served folders this reconciler's listings found away, swapped or unreadable, and those
  // marked by its callers (the event stream reporting a served folder moved).
  IndexVerificationMarks& verificationMarks() { return marks_; }

  // From any thread, final: a listing still waited for ends at once, its folders left owed as those
  // of a root that does not answer. For a stop, so that it never waits for a disk.
  void stopWaiting() { stopWaiting_ = true; }

  // Match passes after which relocation is no longer looked for, so a batch always ends.
  static constexpr int relocationPasses = 15;
  // A helper thread lists only when the sweep has at least this many folders per thread.
  static constexpr std::size_t foldersPerListingThread = 8;

 private:
  struct RootSweep;
  struct SweepListings;

  // The listings of `folders`, in their order, read by up to `listingThreads` threads per root,
  // none of them this one, each folder's listing one call on its root (ServedDiskCalls, under the
  // root's path) renewed at each step it makes (IndexDisk::list): a root is waited for as long as
  // its calls move, however long its listings take, and given up once one of its calls has stood
  // still longer than ServedDiskCalls::defaultPatience; one with such a call already is not asked
  // at all. Its folders not read then are rootAway, so they stay owed and mark the root, whose rows
  // this call leaves as they are. Names skipped while listing are logged afterwards, on this thread
  // and in folder order.
  // Throws IndexWorkStopped once `stop` reads true, at once.
  std::vector<IndexListing> listFolders(const std::vector<IndexFolderPath>& folders, const std::atomic<bool>* stop);
  // The folders owed a listing strictly below `folder`. batchLock held.
  std::vector<IndexFolderPath> unreadableBelow(const IndexFolderPath& folder) const;
  // Whether it was owed. batchLock held.
  bool forgetUnreadable(const IndexFolderPath& folder);
  // Owes `folder` a listing after `listing` failed, telling it (log, onListingOwed) only when it
  // was not owed yet. batchLock held.
  void oweListing(const IndexFolderPath& folder, const IndexListing& listing);
  std::string folderText(const IndexFolderPath& folder) const;
  // To options_.disk.log when set, else to the agent's log keyed by the line itself.
  void logListingLine(const std::string& line) const;

  SQLiteItemIndex& index_;
  const Clock& clock_;
  IndexReconcilerOptions options_;
  IndexListingMatcher matcher_;
  IndexListingCommitter committer_;
  IndexVerificationMarks marks_;
  // Folders whose last listing failed (unreadable below a root, or cut short), by root: their
  // components, ordered so the folders below one are one range. Guarded by batchLock.
  std::map<int, std::set<std::vector<std::string>>> unreadableFolders_;
  std::atomic<bool> stopWaiting_{false};
};

}  // namespace kestrova
