#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteError.h"
#include "platform/sqlite/SQLiteRow.h"
#include "platform/sqlite/SQLiteValue.h"

namespace kestrova {

// The index's names for the SQLite layer's value, row and error. An IndexDatabaseError reads
// "sqlite <code>: <message>".
using IndexValue = SQLiteValue;
using IndexRow = SQLiteRow;
using IndexDatabaseError = SQLiteError;
// The code an IndexDatabaseError carries for a row the index cannot read: SQLite's own for a
// damaged database, so that damage handling treats both alike.
inline constexpr int indexCorruptCode = 11;

// One connection to the index database "index.sqlite", with its statement cache and transaction
// depth. The single writer connection creates the file and the schema at every open; read
// connections (see IndexReaderPool) only read. A connection is used by one thread at a time: the
// writer under the index's lock, a reader by whoever borrowed it from the pool. The file is kept to
// this process (SQLiteConnection::Sharing::thisProcessOnly): another process cannot open it while
// a connection is open here, and no "-shm" file is made.
//
// Every statement is prepared once per connection and kept until the connection closes, so SQL
// texts must come from fixed program texts: values are always bound, never spliced. Every SQLite
// failure throws IndexDatabaseError; open failures always carry code 14.
class IndexDatabase {
 public:
  static constexpr std::string_view fileName = "index.sqlite";
  // The schema this code writes, stored as the meta value "schema_version". Version 1 files (no
  // items.child_count, the keyset order in items_children) are upgraded when the writer opens them.
  static constexpr int schemaVersion = 2;

  // Opens `path`. The writer (readOnly false) creates a missing file (with pages of `pageSize`
  // bytes), sets WAL journaling and creates or upgrades the schema; a file that holds the
  // first-crawl marker is discarded first (see beginUnsyncedFirstCrawl). A reader fails on a
  // missing file and creates nothing. Both wait up to 5000 ms on a busy database.
  IndexDatabase(const std::string& path, bool readOnly);
  // A writer closed during an unsynced first crawl leaves its log unfolded: the file is discarded
  // when it is next opened, so SQLite's checkpoint at the last close would only delay a stop.
  ~IndexDatabase();
  IndexDatabase(const IndexDatabase&) = delete;
  IndexDatabase& operator=(const IndexDatabase&) = delete;

  // Runs SQL without parameters (several statements allowed), uncached.
  void execute(std::string_view sql);
  // Steps the statement once with `values` bound to parameters 1..n; a row or completion is success.
  void run(std::string_view sql, const std::vector<IndexValue>& values = {});
  // Calls `body` for each result row until the rows end or `body` returns false. The statement is
  // reset afterwards, also when `body` throws (its error passes unchanged). A body must not run the
  // same SQL text again on this connection while it is being stepped.
  void query(std::string_view sql, const std::vector<IndexValue>& values,
             const std::function<bool(const IndexRow&)>& body);
  // The first result row mapped by `map`, or nothing when the query yields no row.
  template <class Map>
  auto first(std::string_view sql, const std::vector<IndexValue>& values, Map map)
      -> std::optional<decltype(map(std::declval<const IndexRow&>()))> {
    std::optional<decltype(map(std::declval<const IndexRow&>()))> result;
    query(sql, values, [&](const IndexRow& row) {
      result.emplace(map(row));
      return false;
    });
    return result;
  }

  // The meta table: absent for a missing key (an empty value is present and empty).
  std::optional<std::string> meta(std::string_view key);
  void setMeta(std::string_view key, std::string_view value);
  // The value as a decimal 64-bit integer with an optional "+" or "-"; absent when the key is
  // missing or the value is empty, holds any other character or overflows.
  std::optional<std::int64_t> metaInt(std::string_view key);
  static std::optional<std::int64_t> parseInteger(std::string_view text);

  // Runs `body` inside an immediate write transaction and returns its result. Nested calls join
  // the outer transaction without a savepoint: an inner failure undoes nothing by itself, and
  // whatever failure reaches the outermost call rolls back everything since BEGIN IMMEDIATE.
  template <class Body>
  auto transaction(Body&& body) -> decltype(body()) {
    if (transactionDepth_ >= 1) {
      DepthStep step(transactionDepth_);
      return body();
    }
    connection_.execute("BEGIN IMMEDIATE");
    transactionDepth_ = 1;
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        transactionDepth_ = 0;
        connection_.execute("COMMIT");
      } else {
        auto result = body();
        transactionDepth_ = 0;
        connection_.execute("COMMIT");
        return result;
      }
    } catch (...) {
      transactionDepth_ = 0;
      rollbackQuietly();
      throw;
    }
  }

  // Runs `body` inside a deferred read transaction, so that every query of it sees one snapshot;
  // inside a transaction already open on this connection it just runs `body`. The read transaction
  // ends with COMMIT whether `body` returned or threw; an error of that COMMIT is dropped.
  template <class Body>
  auto readTransaction(Body&& body) -> decltype(body()) {
    if (transactionDepth_ != 0 || !connection_.isAutocommit()) return body();
    connection_.execute("BEGIN DEFERRED");
    transactionDepth_ = 1;
    struct EndRead {
      IndexDatabase& database;
      ~EndRead() {
        database.transactionDepth_ = 0;
        database.commitQuietly();
      }
    } end{*this};
    return body();
  }

  // Writer: a bulk load (the initial crawl) lets the write-ahead log grow to `bulkLoadWalPages`
  // pages before it is copied into the database file, instead of SQLite's 1000. Every commit of a
  // crawl step rewrites much of the two randomly ordered indexes (item_id and file keys); copying
  // them into the file, with a sync, after every step costs more than the inserts. Commits stay
  // exactly as durable: only the fold into the main file happens less often. Ending the bulk load
  // restores the usual interval and folds the log in at once without waiting for readers. Calling
  // it with the state already in force does nothing.
  static constexpr int bulkLoadWalPages = 16384;
  void setBulkLoad(bool on);
  bool bulkLoad() const { return bulkLoad_; }

  // The write-ahead log file is cut back to this size whenever a checkpoint empties it, so a log
  // grown by a bulk load or by failed writes on a full disk gives its space back.
  static constexpr std::int64_t logSizeLimitBytes = 16 * 1024 * 1024;
  // Writer, outside a transaction; never throws. After a write failed for want of space: ends any
  // bulk load and folds the log into the database file with a checkpoint that truncates it.
  // Returns whether the log is empty now; false while readers or the full disk stop the
  // checkpoint, and a later call tries again.
  bool releaseLogSpace() noexcept;
  // Whether `error` says the disk (or the file system's quota) is full: SQLite's "database or disk
  // is full".
  static bool isFullDisk(const std::exception& error);

  // Page size of a new database file. A crawl step rewrites pages all over the two randomly
  // ordered indexes; larger pages hold more of each index per page written and halve the depth of
  // its tree, which the initial crawl measures as faster. An existing file keeps its page size.
  static constexpr int pageSize = 16384;

  // The first crawl of a new index writes without syncing. The index is derived from the disk, so
  // a half-built one is worth nothing: the meta key `firstCrawlMarker` marks the database as
  // half-built for as long as the first crawl runs, and a writer that opens a file holding it (the
  // crawl was cut short by a crash, a power loss or a stop) deletes the file with its "-wal" and
  // "-shm" companions and starts an empty one. A half-built index is never served after a restart.
  static constexpr std::string_view firstCrawlMarker = "first_crawl";

  // Writer, outside a transaction. Stores the marker (when absent), makes it durable in the
  // database file itself, and from then on commits with synchronous=OFF. The marker must be in the
  // synced file before any unsynced page can reach the file: an unsynced checkpoint may overwrite
  // the log frames that held it. Returns whether commits are unsynced now; false when readers kept
  // the checkpoint from completing, and a later call tries again. Throws IndexDatabaseError.
  bool beginUnsyncedFirstCrawl();
  // Writer, outside a transaction. Returns to synchronous=NORMAL, folds the log into the database
  // file with a full checkpoint that truncates the log, and fsyncs the log, the file and its
  // folder, so that everything committed before is on disk whether or not readers let the
  // checkpoint complete. The marker stays: the caller removes it (clearFirstCrawlMarker) in a
  // transaction of its own afterwards, which can then never be durable before the crawl's rows.
  // Throws IndexDatabaseError, or std::system_error when a file cannot be synced.
  void syncFirstCrawl();
  // Writer, inside a write transaction.
  void clearFirstCrawlMarker();
  // Whether commits are currently unsynced (between beginUnsyncedFirstCrawl and syncFirstCrawl).
  bool unsynced() const { return unsynced_; }

  // Counts the virtual-machine steps this connection runs while it lives (SQLite's progress
  // callback at every step): how much a piece of work reads, the same on any machine, for tests to
  // compare where a time would vary. One at a time on a connection.
  class StepCounter {
   public:
    explicit StepCounter(IndexDatabase& database);
    ~StepCounter();
    StepCounter(const StepCounter&) = delete;
    StepCounter& operator=(const StepCounter&) = delete;
    std::int64_t steps() const { return steps_; }

   private:
    IndexDatabase& database_;
    std::int64_t steps_ = 0;
  };

  int transactionDepth() const { return transactionDepth_; }
  std::int64_t changes() const { return connection_.changes(); }
  std::int64_t lastInsertRowID() const { return connection_.lastInsertRowID(); }

 private:
  struct DepthStep {
    int& depth;
    explicit DepthStep(int& value) : depth(value) { ++depth; }
    ~DepthStep() { --depth; }
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  // Writer: runs the idempotent schema statements and upgrades a file of an earlier schema, all
  // in one write transaction. An upgrade counts every folder's children once, and a file without
  // the stored totals of SQLiteItemIndexCounts or SQLiteItemIndexJournalTotals gets them counted once.
  void upgradeSchema();
  SQLiteStatement& prepared(std::string_view sql);
  // Runs wal_checkpoint in `mode` and returns whether every frame of the log was copied.
  bool checkpoint(std::string_view mode);
  // fsync of the database file and its log through the handles SQLite holds, and of its folder.
  void syncFiles();
  void rollbackQuietly() noexcept;
  void commitQuietly() noexcept;

  std::string path_;
  // Declared before the cache: members are destroyed in reverse, so every cached statement is
  // finalized before the connection closes.
  SQLiteConnection connection_;
  std::unordered_map<std::string, std::unique_ptr<SQLiteStatement>, TextHash, std::equal_to<>> cache_;
  int transactionDepth_ = 0;
  bool bulkLoad_ = false;
  bool unsynced_ = false;
};

}  // namespace kestrova
