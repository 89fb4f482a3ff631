#include "agent/index/IndexDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include <sqlite3.h>

#include "agent/index/SQLiteItemIndexCounts.h"
#include "agent/index/SQLiteItemIndexJournalTotals.h"
#include "platform/files/FileDescriptor.h"
#include "platform/sqlite/SQLiteError.h"

namespace kestrova {

namespace {

// Read-write without create for readers (they still refuse writes through query_only), plus
// create for the writer; both without SQLite's own mutex.
constexpr int readerFlags = SQLiteConnection::readWrite | SQLiteConnection::noMutex;
constexpr int writerFlags = readerFlags | SQLiteConnection::create;
constexpr int openFailedCode = 14;

const char* const readerPragmas[] = {
    "PRAGMA query_only=1",
    "PRAGMA cache_size=-4000",
    "PRAGMA temp_store=MEMORY",
};

const char* const writerPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA journal_size_limit=16777216",  // logSizeLimitBytes
    "PRAGMA cache_size=-16000",
};

const char* const schemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS items(\n"
    "  rowid        INTEGER PRIMARY KEY,\n"
    "  item_id      TEXT NOT NULL UNIQUE,\n"
    "  root_id      TEXT NOT NULL,\n"
    "  parent_rowid INTEGER,\n"
    "  name         TEXT NOT NULL,\n"
    "  sort_key     BLOB NOT NULL,\n"
    "  kind         INTEGER NOT NULL,\n"
    "  size         INTEGER NOT NULL,\n"
    "  mtime        INTEGER NOT NULL,\n"
    "  content_hash TEXT,\n"
    "  generation   INTEGER NOT NULL,\n"
    "  seq          INTEGER NOT NULL,\n"
    "  file_key     TEXT,\n"
    "  birth        TEXT,\n"
    "  version_seq  INTEGER NOT NULL,\n"
    "  listed_at    INTEGER,\n"
    "  child_count  INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE UNIQUE INDEX IF NOT EXISTS items_name ON items(parent_rowid, name)",
    "CREATE UNIQUE INDEX IF NOT EXISTS items_file_key ON items(root_id, file_key) WHERE file_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS items_unlisted ON items(kind) WHERE listed_at IS NULL",
    "CREATE TABLE IF NOT EXISTS journal(\n"
    "  seq                INTEGER PRIMARY KEY,\n"
    "  op                 INTEGER NOT NULL,\n"
    "  item_id            TEXT NOT NULL,\n"
    "  parent_id          TEXT,\n"
    "  previous_parent_id TEXT,\n"
    "  record             BLOB,\n"
    "  created_at         INTEGER NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS journal_item ON journal(item_id, seq)",
};

// What the first schema lacked, added by upgradeSchema() in the same transaction as the counts it
// needs. Each statement is idempotent.
//
// child_count is what a folder's record reports as its number of children: counting them at every
// read costs as much as the folder is large. The triggers keep it, for every writer alike.
//
// items_page is the keyset order of a folder's children (parent, sort key, row id) and carries
// every column a page reads except child_count, so a page is one contiguous range of one index
// whatever the folder's size, and never a lookup per row in the table. It replaces the first
// schema's items_children, which held the order alone. child_count stays out of it: a trigger
// rewrites a folder's count at every insert below it.
const char* const childCountColumnSQL = "ALTER TABLE items ADD COLUMN child_count INTEGER NOT NULL DEFAULT 0";
const char* const countChildrenSQL =
    "UPDATE items SET child_count = (SELECT COUNT(*) FROM items AS child WHERE child.parent_rowid = items.rowid)\n"
    "WHERE kind != 2";
const char* const upgradeStatements[] = {
    "CREATE TRIGGER IF NOT EXISTS items_child_added AFTER INSERT ON items WHEN new.parent_rowid IS NOT NULL\n"
    "BEGIN UPDATE items SET child_count = child_count + 1 WHERE rowid = new.parent_rowid; END",
    "CREATE TRIGGER IF NOT EXISTS items_child_removed AFTER DELETE ON items WHEN old.parent_rowid IS NOT NULL\n"
    "BEGIN UPDATE items SET child_count = child_count - 1 WHERE rowid = old.parent_rowid; END",
    "CREATE TRIGGER IF NOT EXISTS items_child_moved AFTER UPDATE OF parent_rowid ON items\n"
    "WHEN old.parent_rowid IS NOT new.parent_rowid BEGIN\n"
    "  UPDATE items SET child_count = child_count - 1 WHERE rowid = old.parent_rowid;\n"
    "  UPDATE items SET child_count = child_count + 1 WHERE rowid = new.parent_rowid;\n"
    "END",
    "CREATE UNIQUE INDEX IF NOT EXISTS items_page ON items(parent_rowid, sort_key, rowid, item_id, root_id, name,\n"
    "  kind, size, mtime, content_hash, generation, seq, file_key, birth, version_seq, listed_at)",
    "DROP INDEX IF EXISTS items_children",
};

SQLiteConnection openConnection(const std::string& path, bool readOnly) {
  try {
    // Only this agent uses its index (the state folder's lock says so), and a WAL index kept in
    // memory makes a write the state folder refuses an error rather than a SIGBUS.
    return SQLiteConnection(path, readOnly ? readerFlags : writerFlags, SQLiteConnection::Sharing::thisProcessOnly);
  } catch (const SQLiteError& failure) {
    // Whatever SQLite answered, an open failure is reported as "cannot open".
    throw IndexDatabaseError(openFailedCode, failure.message());
  }
}

// Whether an existing database file holds the first-crawl marker. Opened read-write, as a reader
// of a WAL database must be; a file without the meta table holds no marker.
bool holdsFirstCrawlMarker(const std::string& path) {
  if (!std::filesystem::exists(path)) return false;
  SQLiteConnection probe = openConnection(path, true);
  probe.setBusyTimeout(std::chrono::milliseconds(5000));
  SQLiteStatement hasMeta = probe.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
  if (!hasMeta.step()) return false;
  SQLiteStatement marker = probe.prepare("SELECT 1 FROM meta WHERE key = ?");
  marker.bind(1, std::string(IndexDatabase::firstCrawlMarker));
  return marker.step();
}

SQLiteConnection openWriterConnection(const std::string& path) {
  if (holdsFirstCrawlMarker(path)) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      std::filesystem::remove(path + suffix, ignored);
    }
  }
  return openConnection(path, false);
}

void fsyncPath(const std::string& path, int flags) {
  const FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC));
  if (const int error = errno; !file.valid()) {
    if (error == ENOENT) return;  // a log already gone has nothing to sync
    throw std::system_error(error, std::generic_category(), "cannot open " + path);
  }
  if (::fsync(file.get()) != 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot sync " + path);
  }
}

// fsync of a file SQLite holds open for the connection (`operation` names the database file or its
// log); a file it has not opened has nothing to sync.
void syncOpenFile(sqlite3* handle, int operation, const std::string& path) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(handle, "main", operation, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return;
  }
  if (file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    throw std::system_error(EIO, std::generic_category(), "cannot sync " + path);
  }
}

// Resets a statement and clears its bindings when the scope ends, however it ends.
struct StatementUse {
  SQLiteStatement& statement;
  ~StatementUse() { statement.reset(); }
};

}  // namespace

IndexDatabase::IndexDatabase(const std::string& path, bool readOnly)
    : path_(path), connection_(readOnly ? openConnection(path, true) : openWriterConnection(path)) {
  connection_.setBusyTimeout(std::chrono::milliseconds(5000));
  if (readOnly) {
    for (const char* pragma : readerPragmas) connection_.execute(pragma);
    return;
  }
  // Before WAL journaling: the page size only takes effect on a file that has no page yet.
  connection_.execute("PRAGMA page_size=" + std::to_string(pageSize));
  for (const char* pragma : writerPragmas) connection_.execute(pragma);
  // An upgrade sorts every row into a new index: in a temporary file, however large the index.
  upgradeSchema();
  connection_.execute("PRAGMA temp_store=MEMORY");
}

IndexDatabase::~IndexDatabase() {
  if (unsynced_) ::sqlite3_db_config(connection_.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void IndexDatabase::upgradeSchema() {
  // One transaction: a file is either still of the first schema or wholly of this one, with its
  // counts, however the process ends.
  transaction([&] {
    for (const char* statement : schemaStatements) connection_.execute(statement);
    const bool counted =
        first("SELECT 1 FROM pragma_table_info('items') WHERE name = 'child_count'", {}, [](const IndexRow&) {
          return true;
        }).has_value();
    if (!counted) {
      connection_.execute(childCountColumnSQL);
      connection_.execute(countChildrenSQL);
    }
    for (const char* statement : upgradeStatements) connection_.execute(statement);
    SQLiteItemIndexCounts::install(*this);
    SQLiteItemIndexJournalTotals::install(*this);
    // A file made before this schema says so; a new one gets the version with its epoch.
    const std::string version = std::to_string(schemaVersion);
    if (const auto stored = meta("schema_version"); stored && *stored != version) setMeta("schema_version", version);
  });
}

IndexDatabase::StepCounter::StepCounter(IndexDatabase& database) : database_(database) {
  ::sqlite3_progress_handler(
      database_.connection_.handle(), 1,
      [](void* counter) {
        ++*static_cast<std::int64_t*>(counter);
        return 0;
      },
      &steps_);
}

IndexDatabase::StepCounter::~StepCounter() {
  ::sqlite3_progress_handler(database_.connection_.handle(), 0, nullptr, nullptr);
}

void IndexDatabase::execute(std::string_view sql) { connection_.execute(sql); }

SQLiteStatement& IndexDatabase::prepared(std::string_view sql) {
  if (const auto found = cache_.find(sql); found != cache_.end()) {
    found->second->reset();
    found->second->clearBindings();
    return *found->second;
  }
  auto statement = std::make_unique<SQLiteStatement>(connection_.prepare(sql));
  return *cache_.emplace(std::string(sql), std::move(statement)).first->second;
}

void IndexDatabase::run(std::string_view sql, const std::vector<IndexValue>& values) {
  SQLiteStatement& statement = prepared(sql);
  StatementUse use{statement};
  statement.bindAll(values);
  statement.step();
}

void IndexDatabase::query(std::string_view sql, const std::vector<IndexValue>& values,
                          const std::function<bool(const IndexRow&)>& body) {
  SQLiteStatement& statement = prepared(sql);
  StatementUse use{statement};
  statement.bindAll(values);
  while (statement.step()) {
    if (!body(statement.row())) break;
  }
}

std::optional<std::string> IndexDatabase::meta(std::string_view key) {
  return first("SELECT value FROM meta WHERE key = ?", {std::string(key)},
               [](const IndexRow& row) { return row.text(0); });
}

void IndexDatabase::setMeta(std::string_view key, std::string_view value) {
  run("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string(key), std::string(value)});
}

std::optional<std::int64_t> IndexDatabase::metaInt(std::string_view key) {
  const auto value = meta(key);
  if (!value) return std::nullopt;
  return parseInteger(*value);
}

std::optional<std::int64_t> IndexDatabase::parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value than the positive side.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (const char character : text) {
    if (character < '0' || character > '9') return std::nullopt;
    const int digit = character - '0';
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == lowest) return std::nullopt;
  return -value;
}

void IndexDatabase::setBulkLoad(bool on) {
  if (on == bulkLoad_) return;
  if (on) {
    connection_.execute("PRAGMA wal_autocheckpoint=" + std::to_string(bulkLoadWalPages));
  } else {
    connection_.execute("PRAGMA wal_autocheckpoint=1000");
    // PASSIVE copies what no reader still needs and never waits; the usual interval does the rest.
    connection_.execute("PRAGMA wal_checkpoint(PASSIVE)");
  }
  bulkLoad_ = on;
}

bool IndexDatabase::releaseLogSpace() noexcept {
  if (transactionDepth_ != 0) return false;
  try {
    setBulkLoad(false);
    return checkpoint("TRUNCATE");
  } catch (...) {
    return false;
  }
}

bool IndexDatabase::isFullDisk(const std::exception& error) {
  const auto* sqlite = dynamic_cast<const SQLiteError*>(&error);
  return sqlite != nullptr && (sqlite->code() & 0xff) == SQLITE_FULL;
}

bool IndexDatabase::beginUnsyncedFirstCrawl() {
  if (unsynced_) return true;
  if (!meta(firstCrawlMarker)) transaction([&] { setMeta(firstCrawlMarker, "running"); });
  if (!checkpoint("FULL")) return false;
  syncFiles();
  connection_.execute("PRAGMA synchronous=OFF");
  unsynced_ = true;
  return true;
}

void IndexDatabase::syncFirstCrawl() {
  connection_.execute("PRAGMA synchronous=NORMAL");
  unsynced_ = false;
  checkpoint("TRUNCATE");
  syncFiles();
}

void IndexDatabase::clearFirstCrawlMarker() { run("DELETE FROM meta WHERE key = ?", {std::string(firstCrawlMarker)}); }

bool IndexDatabase::checkpoint(std::string_view mode) {
  const std::string sql = "PRAGMA wal_checkpoint(" + std::string(mode) + ")";
  SQLiteStatement statement = connection_.prepare(sql);
  if (!statement.step()) return false;
  const SQLiteRow row = statement.row();
  // busy, frames in the log, frames copied; -1 frames when the database is not in WAL mode.
  return row.integer(0) == 0 && row.integer(1) == row.integer(2);
}

void IndexDatabase::syncFiles() {
  // Through SQLite's own open files: a second descriptor on either, once closed, would drop every
  // lock this process holds on the file, the exclusive one that keeps other processes out included.
  syncOpenFile(connection_.handle(), SQLITE_FCNTL_FILE_POINTER, path_);
  syncOpenFile(connection_.handle(), SQLITE_FCNTL_JOURNAL_POINTER, path_ + "-wal");
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  fsyncPath(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY);
}

void IndexDatabase::rollbackQuietly() noexcept {
  try {
    connection_.execute("ROLLBACK");
  } catch (...) {
  }
}

void IndexDatabase::commitQuietly() noexcept {
  try {
    connection_.execute("COMMIT");
  } catch (...) {
  }
}

}  // namespace kestrova
