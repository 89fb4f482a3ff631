#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sqlite/SQLiteStatement.h"

struct sqlite3;

namespace kestrova {

// One SQLite connection, closed on destruction. A connection and its statements are used by one
// thread at a time (open it with noMutex and let the owner serialise access). Every failure throws
// SQLiteError.
class SQLiteConnection {
 public:
  // The open flags of sqlite3_open_v2 that the system uses, with SQLite's own values.
  static constexpr int readOnly = 0x00000001;
  static constexpr int readWrite = 0x00000002;
  static constexpr int create = 0x00000004;
  static constexpr int noMutex = 0x00008000;

  // Which processes may use the database file while this connection has it open.
  enum class Sharing {
    // Any process, through SQLite's default file layer. A WAL database keeps its index in a
    // "-shm" file that every connection maps into memory: a store to a mapped page the file system
    // refuses (a file made immutable, a folder gone read-only under a running process) raises
    // SIGBUS, which no error code can report.
    anyProcess,
    // This process only, through SQLite's "unix-excl" layer. The first lock any connection takes
    // holds the file for the process until its last connection to the file closes; connections of
    // this process still read and write side by side, and a WAL database keeps its index in this
    // process's heap, shared by them: no "-shm" file is made or mapped, so a write the disk
    // refuses fails the call. Another process's connection gets SQLITE_BUSY. A connection must
    // not cross a fork(): the child would believe it holds the lock that only the parent holds.
    thisProcessOnly,
  };
  // The file layer that Sharing::thisProcessOnly opens through.
  static constexpr const char* thisProcessOnlyLayer = "unix-excl";

  // Opens `path` with `flags`. On failure any half-opened handle is closed and the error carries
  // SQLite's result code and its message for the handle, or "open failed" when there is no handle.
  SQLiteConnection(const std::string& path, int flags, Sharing sharing = Sharing::anyProcess);
  ~SQLiteConnection();
  SQLiteConnection(SQLiteConnection&& other) noexcept;
  SQLiteConnection& operator=(SQLiteConnection&&) = delete;
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  // Runs SQL text without parameters; the text may hold several statements. Fails with the
  // connection's code and the executor's message ("exec failed" when it gave none).
  void execute(std::string_view sql);

  // Prepares the whole of `sql` as one statement.
  SQLiteStatement prepare(std::string_view sql);

  void setBusyTimeout(std::chrono::milliseconds timeout);

  // Rows changed by the last INSERT, UPDATE or DELETE, and the rowid of the last insert.
  std::int64_t changes() const;
  std::int64_t lastInsertRowID() const;
  // False while a transaction is open on this connection.
  bool isAutocommit() const;

  sqlite3* handle() const { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

}  // namespace kestrova
