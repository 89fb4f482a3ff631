#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/index/IndexDatabase.h"
#include "agent/index/IndexExclusions.h"
#include "agent/index/IndexFolderLister.h"
#include "agent/index/IndexFolderLocks.h"
#include "agent/index/IndexFolderPath.h"
#include "agent/index/IndexItemRow.h"
#include "agent/index/IndexReadState.h"
#include "agent/index/IndexReaderPool.h"
#include "agent/index/IndexRootContext.h"
#include "agent/index/IndexView.h"
#include "agent/index/IndexWriterLock.h"
#include "core/records/Identifier.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Change.h"
#include "core/v3/V3CursorCodec.h"
#include "core/v3/V3DeleteDisposition.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3NameRules.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The agent's item index over the SQLite database "index.sqlite": one writer connection, a pool
// of readers, the registered roots, the journal counters and the cursor key.
//
// Construction opens (and on first use seeds) the database and registers the roots; it either
// completes or throws, leaving a fresh database unseeded. Rows of roots that are no longer served
// stay in the file but every view answers only for the registered roots.
//
// Locks, always taken in this order: batchLock (multi-step reconcile batches), folder locks,
// lock (the writer and the in-memory counters; handed over in the order it was asked for, see
// IndexWriterLock). Reads take none of them: they run on pooled read connections through
// reading(). Operations documented as "writer" expect `lock` held and, when they write, a
// transaction open (use write()).
//
// As an AgentItemIndex every read answers from one snapshot of one pooled reader and only for the
// registered roots: items of a root that is no longer served are unknown to hello, list, items,
// changes, revalidate, search and originURL alike.
class SQLiteItemIndex final : public AgentItemIndex {
 public:
  struct Configuration {
    std::filesystem::path databaseURL;
    std::vector<std::filesystem::path> roots;  // in order; later duplicates of a root are dropped
    IndexExclusions exclusions;
    V3DeleteDisposition deleteDisposition;
    int burstThreshold;  // records under one folder in one commit beyond which they fold
    V3Limits limits;
    int maxFolderDiffsPerTransaction;  // stored as at least 1
    int readConnections;               // stored as at least 1
    // Entries a listing commit writes in one transaction when a chunk holds more (read as at least
    // 1): between two such transactions other writers get the writer lock (see
    // IndexListingCommitter), so a change in another folder waits for one of them, not for a whole
    // large folder.
    int entriesPerListingTransaction = 2000;
    // The roots' contexts, made beforehand by a caller that must not wait on a served disk (each
    // IndexRootContext::make on a worker of its own): one per root, in order. Empty: construction
    // makes them itself, looking at each root's disk as long as it takes.
    std::vector<IndexRootContext> rootContexts;

    Configuration(std::filesystem::path databaseURL, std::vector<std::filesystem::path> roots,
                  IndexExclusions exclusions, V3DeleteDisposition deleteDisposition, int burstThreshold,
                  V3Limits limits, int maxFolderDiffsPerTransaction, int readConnections);

    // The agent's values: burst 256, default limits, 2000 diffs a transaction, 4 readers.
    static Configuration standard(std::filesystem::path databaseURL, std::vector<std::filesystem::path> roots,
                                  IndexExclusions exclusions);
  };

  // How much change journal to keep; retention removes the oldest rows beyond any of the limits.
  struct RetentionPolicy {
    std::int64_t maximumRecords;
    std::int64_t maximumBytes;  // estimated as length(record) + length(item_id) + 64 a row; 0 without record
    double maximumAge;          // seconds, by created_at

    // 200 000 rows, 30 MiB, 14 days.
    static RetentionPolicy standard() { return RetentionPolicy{200'000, 31'457'280, 1'209'600.0}; }
  };

  using FolderRowCache = std::unordered_map<IndexFolderPath, std::optional<IndexItemRow>, IndexFolderPathHash>;
  using MetaPairs = std::vector<std::pair<std::string, std::string>>;
  using EntryRef = IndexEntryRef;

  // <stateDirectory>/index.sqlite
  static std::filesystem::path databaseURL(const std::filesystem::path& stateDirectory);

  // Creates the database's folder, opens the writer and the reader pool, seeds a fresh database
  // once (schema_version, epoch "1-" + 16 hex digits, counters 0, a 256-bit cursor key, crawl
  // "crawling", roots_version 1), loads the counters and registers the roots, all in one write
  // transaction. `clock` stamps journal rows. Given the roots' contexts, it makes no call on a
  // served disk.
  explicit SQLiteItemIndex(Configuration configuration, const Clock& clock = SystemClock::shared());
  SQLiteItemIndex(const SQLiteItemIndex&) = delete;
  SQLiteItemIndex& operator=(const SQLiteItemIndex&) = delete;

  const Configuration& configuration() const { return configuration_; }
  const Clock& clock() const { return clock_; }
  // The registered roots, in configuration order; fixed after construction.
  const std::vector<IndexRootContext>& roots() const { return roots_; }
  const IndexRootContext* rootContext(const RootID& rootID) const;
  // The rules every root announces and every view applies.
  const V3NameRules& nameRules() const { return rules_; }
  // Seals and opens list and search cursors with the stored cursor key (a key for this process
  // only when the stored one is missing or shorter than 16 bytes).
  const V3CursorCodec& codec() const { return *codec_; }

  // The writer's in-memory mirror of meta; reads use IndexReadState instead.
  std::string epoch() const;
  std::int64_t highWater() const;
  std::int64_t floorSeq() const;
  std::int64_t rootsVersion() const;
  // Reloads the mirror from meta (after a failed write transaction). A missing epoch becomes a
  // random one in memory only; missing counters read as 0, 0 and 1.
  void loadState();

  IndexWriterLock& lock() { return lock_; }
  std::recursive_mutex& batchLock() { return batchLock_; }
  IndexFolderLocks& folderLocks() { return folderLocks_; }
  IndexReaderPool& readers() { return readers_; }
  // Writer: the writer connection.
  IndexDatabase& writer() { return *db_; }

  // Takes `lock` and runs `body` in a write transaction on the writer. When the transaction fails
  // the mirror is reloaded before the error passes on, so issued numbers never run ahead of meta;
  // a failure that says the file is damaged marks the index damaged (see damaged()), and a failure
  // of SQLite's is held as writeFailure() until a write goes through.
  template <class Body>
  auto write(Body&& body) -> decltype(body()) {
    std::lock_guard guard(lock_);
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        db_->transaction(std::forward<Body>(body));
        noteWriteSucceeded();
      } else {
        decltype(auto) result = db_->transaction(std::forward<Body>(body));
        noteWriteSucceeded();
        return result;
      }
    } catch (const std::exception& error) {
      reloadStateQuietly();
      noteIfDamage(error);
      noteWriteFailure(error);
      // A log grown by the failed transaction would keep the space that other writes need.
      if (IndexDatabase::isFullDisk(error)) db_->releaseLogSpace();
      throw;
    } catch (...) {
      reloadStateQuietly();
      throw;
    }
  }

  // Runs `body(view, state)` on a pooled reader inside one read transaction: the view and the
  // read state come from the same snapshot. `body` must not call reading() again. Once the index
  // is damaged, and when this read finds it so, throws the damaged index's V3 error instead.
  template <class Body>
  auto reading(Body&& body) -> decltype(body(std::declval<IndexView&>(), std::declval<const IndexReadState&>())) {
    throwIfDamaged();
    try {
      return readers_.withConnection([&](IndexDatabase& connection) {
        const IndexReadState state = IndexReadState::read(connection);
        IndexView view(connection, state.epoch, roots_, rules_);
        return body(view, state);
      });
    } catch (const std::exception& error) {
      if (noteIfDamage(error)) throwIfDamaged();
      throw;
    }
  }

  // After writes failed for want of space: gives the write-ahead log's space back once the disk
  // allows (IndexDatabase::releaseLogSpace). Takes `lock`; never throws.
  bool releaseLogSpace();

  // Frees the writer's page cache. A crawl fills it among the blocks of its own work, which it
  // frees when done; the cache pages alone then keep those freed blocks' pages resident (16 MB
  // of cache kept about 50 MB at 200 000 files). Later writes read pages back as they need them.
  // Takes `lock`; never throws.
  void releaseCacheMemory() noexcept;

  // Whether a read or write found the database file damaged (SQLite's corrupt or not-a-database
  // errors; see IndexDamage). From then on every V3 read and mutation of this index fails with
  // rootUnavailable and the detail damagedDetail, which a phone retries later, until the owner
  // moves the file aside and opens a new index. Any thread.
  bool damaged() const { return damaged_; }
  // The first failure that marked it damaged; empty before.
  std::string damageDescription() const;

  // For the owner replacing this index with another over the same file: every mutation that
  // starts from now on fails with rootUnavailable (which a phone retries later), and so does the
  // record of one already running that has not begun writing it (its writer takes back what it
  // did on disk, as after any refused record). The call returns once a record being written has
  // been committed, never waiting for a change's step on the disk, which a hung disk may hold for
  // as long as it likes. Another object's work on the file must never meet a record half made
  // through this one: its folder locks, high water and journal sequence are this object's own.
  // Any thread but a mutation's.
  void closeToMutations();
  // Held by a mutation's record across its write transaction; throws the rootUnavailable of
  // closeToMutations once the index is closed.
  class RecordingMutation {
   public:
    explicit RecordingMutation(SQLiteItemIndex& index);
    ~RecordingMutation();
    RecordingMutation(const RecordingMutation&) = delete;
    RecordingMutation& operator=(const RecordingMutation&) = delete;

   private:
    SQLiteItemIndex& index_;
  };

  static constexpr const char* damagedDetail = "index damaged; rebuilding";
  // The detail of the rootUnavailable refusals after closeToMutations.
  static constexpr const char* restartingDetail = "index restarting";
  // How often a change waiting for a folder's lock looks whether that folder's root still answers.
  static constexpr std::chrono::milliseconds lockLookInterval{100};

  // The last write that SQLite refused (a full disk, a file that cannot be written), as its error
  // text, held from that failure until a write commits; nothing otherwise (a body's own error,
  // such as a V3 refusal, is no write failure). Any thread. Meanwhile the index falls behind the
  // disk, and its status, hello's included, reads rebuilding: the crawl it owes catches it up once
  // writes go through again.
  std::optional<std::string> writeFailure() const;

  // Writer: a view over the writer connection with the in-memory epoch.
  IndexView writerView();
  std::optional<IndexItemRow> row(std::int64_t rowID) { return writerView().row(rowID); }
  std::optional<IndexItemRow> row(const ItemID& itemID) { return writerView().row(itemID); }
  std::optional<IndexItemRow> child(std::int64_t parentRowID, std::string_view name) {
    return writerView().child(parentRowID, name);
  }
  IndexItemRow folderRow(const ItemID& itemID) { return writerView().folderRow(itemID); }
  std::optional<ItemID> itemIDOfRow(std::optional<std::int64_t> rowID) { return writerView().itemIDOfRow(rowID); }
  V3ItemRecord record(const IndexItemRow& row) { return writerView().record(row); }
  V3ItemRecord record(const IndexItemRow& row, const std::optional<ItemID>& parentID) {
    return writerView().record(row, parentID);
  }
  std::optional<std::vector<std::string>> relativeComponents(std::int64_t rowID, IndexView::ComponentsCache& cache) {
    return writerView().relativeComponents(rowID, cache);
  }
  std::filesystem::path url(const IndexItemRow& row) { return writerView().url(row); }

  // The V3 reads (see AgentItemIndex for the contracts). Limits are refused, never clamped.
  // Budgets cut list, items, changes and search answers by their encoded size; the first entry is
  // always taken. A damaged meta table that cannot form an anchor answers internalError.
  V3HelloResponse hello() override;
  // A never-listed folder is listed first through the folder lister (when one is set), which lets
  // the phone's request this thread answers into the folder's root (IndexReconciler::listOnDemand).
  // A folder whose root is not answering is rootUnavailable.
  V3ListResponse list(const V3ListRequest& request, std::int64_t maxPlaintextBytes) override;
  V3ItemsResponse items(const V3ItemsRequest& request, std::int64_t maxPlaintextBytes) override;
  // Rows of roots no longer served are passed over (consumed without being answered). A record
  // that does not decode fails the call with internalError.
  V3ChangesResponse changes(const V3ChangesRequest& request, std::int64_t maxPlaintextBytes) override;
  V3RevalidateResponse revalidate(const V3RevalidateRequest& request) override;
  // An empty folded query answers empty before anything else is looked at, cursor included.
  V3SearchResponse search(const V3SearchRequest& request, std::int64_t maxPlaintextBytes) override;
  std::filesystem::path originURL(const ItemID& itemID) override;
  using AgentItemIndex::items;
  using AgentItemIndex::list;
  using AgentItemIndex::search;

  // The index status of a fresh snapshot; rebuilding while a write failure is held.
  V3IndexStatus status();
  // Pre-checks on a reader that throw what the mutation would: the parent's folder row and the
  // name check; the move validation; notFound or conflict "rootItem" for a delete.
  void checkCreate(const ItemID& parentID, std::string_view name, V3ItemKind kind);
  void checkMove(const ItemID& itemID, const ItemID& to, std::string_view name);
  void checkDelete(const ItemID& itemID);

  // Sets who lists never-listed folders for list(); set it before the index is shared. Without
  // one, such a folder is paged with the rows the index already holds.
  void setFolderLister(IndexFolderLister* lister) { folderLister_ = lister; }
  // Lists a never-listed folder through the folder lister; does nothing without one. Takes no lock.
  void listOnDemand(const ItemID& folderID);

  // Journal retention (takes `lock`). Removes the journal rows that break any limit of `policy` at
  // `now`, raises "floor_seq" to the last removed seq and returns how many rows went (0 when the
  // journal is within every limit; then nothing is written).
  std::int64_t applyRetention(const RetentionPolicy& policy, Date now);
  // Removes the rows up to `floor`, bounded by the high water; a floor at or below "floor_seq"
  // changes nothing. The floor never moves down. Returns the rows removed.
  std::int64_t compact(std::int64_t floor);

  // Journal writes (writer, inside a write transaction).
  //
  // Issues the next sequence number, stamps the folder's and the left folder's version_seq and
  // (unless deleted) the item's seq, reads the item's record back, inserts the journal row and
  // rewrites "high_water_seq". A deletion never carries a record; a row that no longer exists
  // gives a record-less change.
  V3Change writeRecord(V3ChangeOp op, const ItemID& itemID, std::optional<std::int64_t> rowID,
                       std::optional<std::int64_t> parentRowID, std::optional<std::int64_t> previousParentRowID);
  // Inserts one journal row for exactly `change`; issues no number and stamps nothing. The record
  // is encoded before anything is written.
  void insertJournal(const V3Change& change, Date createdAt);
  // Removes the row and every row below it; writes no journal row.
  void deleteSubtree(std::int64_t rowID);
  // Journal rows, counted on a reader. Throws what the read throws: a failed count is no empty journal.
  std::int64_t journalRecordCount();

  // Folder paths (writer).
  //
  // The folder path of a row of `rootID`; nothing when the root is not registered or the row's
  // chain does not reach a root.
  std::optional<IndexFolderPath> path(std::int64_t rowID, const RootID& rootID, IndexView::ComponentsCache& cache);
  // The same for many rows with one cache, in input order, skipping rows without a path.
  std::vector<IndexFolderPath> folderPaths(const std::vector<std::pair<std::int64_t, RootID>>& rows);
  // The row of the folder at `path`, or nothing: no such row, a file, or (when the row knows its
  // disk identity) another object now at that name on disk. `path.root` must be a valid position.
  std::optional<IndexItemRow> resolveFolder(const IndexFolderPath& path, FolderRowCache& cache);
  // The folder row that `path`'s names lead to from its root's row, whatever objects those names
  // hold on disk now; nothing when a name has no folder row. That is the row a folder replaced
  // under its name is likely to keep: its lock is taken before the folder is listed, and a batch
  // that lists such a folder without its parent lists the parent too, which decides the row.
  std::optional<IndexItemRow> folderRowByNames(const IndexFolderPath& path);
  // For a folder found on disk at a new place: its ancestors from the parent up to the nearest one
  // with a row (or up to the root folder); empty for the root folder itself.
  std::vector<IndexFolderPath> foldersToList(const IndexFolderPath& path, FolderRowCache& cache);
  // `rowID` first, then every listed folder reachable from it through listed folders, parents
  // before their children.
  std::vector<std::int64_t> listedFolderSubtree(std::int64_t rowID);
  // Whether `candidate` is `rowID` or one of its ancestors; the walk gives up (false) after 4096
  // parent reads.
  bool isSelfOrAncestor(std::int64_t candidate, std::int64_t rowID);
  // Stores meta pairs in list order (writer, inside the batch's transaction).
  void storeMetaPairs(const MetaPairs& pairs);

  // "item-" + 64 lowercase hex digits from 32 secure random bytes.
  static ItemID newItemID();
  // Hex text two characters at a time (a final single character forms a chunk of its own), either
  // letter case; empty text gives empty bytes, any bad chunk gives nothing.
  static std::optional<Bytes> dataFromHex(std::string_view text);

 protected:
  // Holds the folder locks of `folders` around `body`, which gets an IndexMutation of this index.
  // While another change holds one of them and a root of `folders` stops answering (a call on its
  // disk under way past the patience of ServedDiskCalls), gives up with rootUnavailable.
  void runLocked(const std::vector<ItemID>& folders, const std::function<void(AgentIndexMutation&)>& body) override;

 private:
  std::int64_t compactLocked(std::int64_t floor);
  void seedIfFresh();
  void ensureRoots();
  void reloadStateQuietly() noexcept;
  void noteWriteSucceeded() noexcept;
  void noteWriteFailure(const std::exception& error);
  // `status` as this index reports it: rebuilding while a write failure is held.
  V3IndexStatus reported(V3IndexStatus status) const;
  // Marks the index damaged when `error` says so (the first description is kept); true then.
  bool noteIfDamage(const std::exception& error);
  void throwIfDamaged() const;

  Configuration configuration_;
  const Clock& clock_;
  V3NameRules rules_;
  mutable IndexWriterLock lock_;
  std::recursive_mutex batchLock_;
  IndexFolderLocks folderLocks_;
  std::unique_ptr<IndexDatabase> db_;
  IndexReaderPool readers_;
  std::vector<IndexRootContext> roots_;
  std::string epoch_;
  std::int64_t highWater_ = 0;
  std::int64_t floorSeq_ = 0;
  std::int64_t rootsVersion_ = 1;
  std::optional<V3CursorCodec> codec_;
  IndexFolderLister* folderLister_ = nullptr;
  std::atomic<bool> damaged_{false};
  std::mutex mutationsLock_;  // guards the two below
  std::condition_variable recordEnded_;
  int recordingMutations_ = 0;  // records inside their write transaction
  bool closedToMutations_ = false;
  mutable std::mutex damageLock_;  // guards damageDescription_
  std::string damageDescription_;
  std::atomic<bool> writeFailing_{false};  // spares every commit the lock below
  mutable std::mutex writeFailureLock_;    // guards writeFailure_
  std::optional<std::string> writeFailure_;
};

}  // namespace kestrova
