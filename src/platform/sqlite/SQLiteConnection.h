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

  // Opens `path` with `flags`. On failure any half-opened handle is closed and the error carries
  // SQLite's result code and its message for the handle, or "open failed" when there is no handle.
  SQLiteConnection(const std::string& path, int flags);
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
