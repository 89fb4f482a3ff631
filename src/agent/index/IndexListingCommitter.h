#pragma once

#include <atomic>
#include <cstdint>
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
// planned chunk. Readers see the batch chunk by chunk, each chunk whole.
//
// Unique-index conflicts are avoided by order: rows that change name or folder and rows that are
// gone are parked under the name "/<rowid>" (no real name contains "/") before any entry is
// written, and a file key is taken from whatever row holds it before the row that takes it is
// written.
//
// A folder with more than `burstThreshold` records (moves not counted) in one chunk gets one
// folderChanged record instead, whose sequence number every folded child carries as its seq.
class IndexListingCommitter {
 public:
  IndexListingCommitter(SQLiteItemIndex& index, const Clock& clock);

  // Commits the batch. The caller holds `batchLock` and `lock`. Entries of folders in `forced`, and
  // of folders never listed before, are inserted without created records. `meta` and, when
  // `report.verificationNeeded` is set on entry, "verification_needed" = "1" are written in the
  // last chunk's transaction (or in one of their own when nothing else is written). Adds to
  // `report`. On an SQLite failure the failing chunk is rolled back, the index's counters are
  // reloaded, earlier chunks stay committed, the meta pairs stay unwritten, and the error passes on.
  // Once `stop` (when given) reads true, the chunk being written is rolled back the same way at its
  // next row write and IndexWorkStopped passes on: a first crawl's large chunk, or one large folder,
  // would otherwise keep a stopping agent waiting for its whole write.
  void commitBatch(const IndexFolderListings& listings, const IndexMatch& match,
                   const SQLiteItemIndex::FolderRowCache& pathRows, const IndexFolderPathSet& forced,
                   const SQLiteItemIndex::MetaPairs& meta, IndexBatchReport& report,
                   const std::atomic<bool>* stop = nullptr);

  // One chunk; writer, inside a write transaction. Every path of the chunk has a listing and every
  // claimed entry index lies inside its listing. `rowForPath` gains the rows of folders and
  // packages written; `keysWritten` the file keys the chunk's entries carry.
  void commitChunk(const std::vector<IndexFolderPath>& chunk, const IndexFolderListings& listings,
                   const IndexMatch& match, const IndexFolderPathSet& forced, std::int64_t now,
                   IndexRowForPath& rowForPath, std::unordered_set<std::string>& keysWritten,
                   IndexBatchReport& report, const std::atomic<bool>* stop = nullptr);

  // Writes a chunk's records in order, folding busy folders; writer, inside a write transaction.
  void writeRecords(const std::vector<IndexPendingRecord>& records, IndexBatchReport& report);

 private:
  struct ChunkWrite;

  // commitChunk's steps, in the order it takes them.
  static void collectGoneRows(ChunkWrite& write);
  static void parkChangingRows(ChunkWrite& write);
  void writeFolderEntries(ChunkWrite& write, const IndexFolderPath& path);
  static void takeFileKey(ChunkWrite& write, const IndexItemRow& folder, const IndexFolderPath& path, int entryIndex,
                          const std::string& key, const IndexItemRow* claimed);
  std::int64_t insertEntry(ChunkWrite& write, const IndexItemRow& folder, const IndexDiskEntry& entry,
                           bool firstListing);
  std::int64_t updateClaimedRow(ChunkWrite& write, const IndexItemRow& folder, const IndexDiskEntry& entry,
                                const IndexItemRow& row);
  void deleteGoneRows(ChunkWrite& write);

  // A new item identifier of SQLiteItemIndex::newItemID's form. Random bytes are drawn for many
  // identifiers at once: one generator call per identifier costs as much as the row's insert.
  ItemID nextItemID();

  SQLiteItemIndex& index_;
  const Clock& clock_;
  IndexTransactionPlanner planner_;
  Bytes randomPool_;  // used under the index's lock only
  std::size_t randomUsed_ = 0;
};

}  // namespace kestrova
