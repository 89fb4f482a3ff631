#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/index/IndexBatchReport.h"
#include "agent/index/IndexDiskEntry.h"
#include "agent/index/IndexMatch.h"
#include "agent/index/IndexPendingRecord.h"
#include "agent/index/IndexTransactionPlanner.h"
#include "agent/index/SQLiteItemIndex.h"
#include "platform/time/Clock.h"

namespace kestrova {

using IndexFolderPathSet = std::unordered_set<IndexFolderPath, IndexFolderPathHash>;

// The write half of reconciliation: turns a matched batch into row inserts, updates, moves and
// deletes, stamps each folder as listed and writes the journal records, one write transaction per
// planned chunk. Readers see the batch transaction by transaction, each whole.
//
// A chunk of more than `entriesPerListingTransaction` entries (a folder of a few hundred thousand
// files) is written in several: the chunk's own transaction writes everything but the plain new
// files (entries no row claimed, whose name and file key no row of the index held when matched),
// and those follow, that many a transaction, after every chunk's own. Before each of them the
// writer lock goes in turn to the writers waiting for it (IndexWriterLock::letWaitersIn), so a
// change in another folder waits for one such transaction, not for the whole folder. After every
// transaction the rows and the journal agree: a folder is stamped listed only by the transaction
// that writes its last entry, no transaction deletes a row whose replacement another one writes,
// and whatever is cut short (a stop, a crash, a failure) leaves the folder to be listed again
// (its stamp and the batch's meta pairs unwritten).
//
// Unique-index conflicts are avoided by order: rows that change name or folder and rows that are
// gone are parked under the name "/<rowid>" (no real name contains "/") before any entry is
// written, and a file key is taken from whatever row holds it before the row that takes it is
// written. A plain new file written after another writer had the lock gives way to a row that
// writer made meanwhile under its name or with its file key: that row tells of the disk as it is
// now, the listing of the disk as it was.
//
// A folder with more than `burstThreshold` records (moves not counted) in one transaction gets one
// folderChanged record instead, whose sequence number every folded child carries as its seq.
class IndexListingCommitter {
 public:
  IndexListingCommitter(SQLiteItemIndex& index, const Clock& clock);

  // Commits the batch. The caller holds `batchLock` and `lock`, and holds `lock` for nothing beyond
  // this call: a large chunk lends it to waiting writers between its transactions. Entries of
  // folders in `forced`, and of folders never listed before, are inserted without created records.
  // `meta` and, when `report.verificationNeeded` is set on entry, "verification_needed" = "1" are
  // written in the last transaction (or in one of their own when nothing else is written). Adds to
  // `report`. On an SQLite failure the failing transaction is rolled back, the index's counters are
  // reloaded, earlier transactions stay committed, the meta pairs stay unwritten, and the error
  // passes on. Once `stop` (when given) reads true, the transaction being written is rolled back
  // the same way at its next row write and IndexWorkStopped passes on: a first crawl's large chunk,
  // or one large folder, would otherwise keep a stopping agent waiting for its whole write.
  void commitBatch(const IndexFolderListings& listings, const IndexMatch& match,
                   const SQLiteItemIndex::FolderRowCache& pathRows, const IndexFolderPathSet& forced,
                   const SQLiteItemIndex::MetaPairs& meta, IndexBatchReport& report,
                   const std::atomic<bool>* stop = nullptr);

  // Writes a transaction's records in order, folding busy folders; writer, inside a write
  // transaction.
  void writeRecords(const std::vector<IndexPendingRecord>& records, IndexBatchReport& report);

 private:
  struct BatchWrite;
  struct ChunkWrite;
  struct LaterFolder;

  // One chunk's own transaction; writer, inside a write transaction. Every path of the chunk has a
  // listing and every claimed entry index lies inside its listing. With `deferring`, the plain new
  // files are left in `write.later` instead of written.
  void commitChunk(BatchWrite& batch, const std::vector<IndexFolderPath>& chunk, bool deferring,
                   std::vector<LaterFolder>& later, IndexBatchReport& report);
  // The next transaction's worth of the entries left for later, from `next` on; writer, inside a
  // write transaction. Returns whether every one of them is written.
  bool writeLaterEntries(BatchWrite& batch, std::vector<LaterFolder>& later, std::size_t& next,
                         IndexBatchReport& report);

  // commitChunk's steps, in the order it takes them.
  static void collectGoneRows(ChunkWrite& write);
  static void parkChangingRows(ChunkWrite& write);
  void writeFolderEntries(ChunkWrite& write, const IndexFolderPath& path);
  static bool isPlainNewFile(const ChunkWrite& write, const IndexFolderPath& path,
                             const std::map<int, IndexItemRow>* claims, std::int64_t folderRowID, int entryIndex,
                             const IndexDiskEntry& entry);
  void stampListed(const BatchWrite& batch, IndexDatabase& db, std::int64_t folderRowID, bool firstListing);
  static void takeFileKey(BatchWrite& batch, IndexDatabase& db, const IndexItemRow& folder, const IndexFolderPath& path,
                          int entryIndex, const std::string& key, const IndexItemRow* claimed);
  // The new row's id; nothing when `givingWay` and a row made meanwhile holds its name or key.
  std::optional<std::int64_t> insertEntry(BatchWrite& batch, IndexDatabase& db, const IndexItemRow& folder,
                                          const IndexDiskEntry& entry, bool firstListing, bool givingWay,
                                          std::vector<IndexPendingRecord>& records);
  std::int64_t updateClaimedRow(ChunkWrite& write, const IndexItemRow& folder, const IndexDiskEntry& entry,
                                const IndexItemRow& row);
  void deleteGoneRows(ChunkWrite& write);

  // A new item identifier of SQLiteItemIndex::newItemID's form. Random bytes are drawn for many
  // identifiers at once: one generator call per identifier costs as much as the row's insert.
  ItemID nextItemID();

  SQLiteItemIndex& index_;
  const Clock& clock_;
  IndexTransactionPlanner planner_;
  Bytes randomPool_;  // used by the thread holding `batchLock` only
  std::size_t randomUsed_ = 0;
};

}  // namespace kestrova
