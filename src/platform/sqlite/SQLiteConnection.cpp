/*
 * Opens a database through SQLite's C API, runs SQL on it and turns failure codes into thrown
 * SQLiteError. The handle has one owner: the constructor stores it only after a successful open, a
 * move empties the source, and the destructor closes what is left. execute() runs text straight
 * through, while prepare() hands out statements that keep the raw connection pointer to report
 * their errors.
 */
#include "platform/sqlite/SQLiteConnection.h"

#include <sqlite3.h>

#include <utility>

#include "platform/sqlite/SQLiteError.h"

namespace kestrova {

// The header spells out these values instead of including sqlite3.h; a mismatch stops the build
// here.
static_assert(SQLiteConnection::readOnly == SQLITE_OPEN_READONLY);
static_assert(SQLiteConnection::readWrite == SQLITE_OPEN_READWRITE);
static_assert(SQLiteConnection::create == SQLITE_OPEN_CREATE);
static_assert(SQLiteConnection::noMutex == SQLITE_OPEN_NOMUTEX);

SQLiteConnection::SQLiteConnection(const std::string& path, int flags, Sharing sharing) {
  sqlite3* handle = nullptr;
  const char* layer = sharing == Sharing::thisProcessOnly ? thisProcessOnlyLayer : nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &handle, flags, layer);
  if (result != SQLITE_OK) {
    std::string message = "open failed";
    if (handle != nullptr) {
      // SQLite can hand back a handle even when opening fails. The message belongs to that handle,
      // so it is copied before the close.
      if (const char* text = sqlite3_errmsg(handle)) message = text;
      sqlite3_close_v2(handle);
    }
    throw SQLiteError(result, std::move(message));
  }
  handle_ = handle;
}

SQLiteConnection::~SQLiteConnection() {
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

SQLiteConnection::SQLiteConnection(SQLiteConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

void SQLiteConnection::execute(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec reads up to a terminating zero, which a string_view need not have.
  const std::string text(sql);
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  // Copied before sqlite3_free releases the buffer; freeing null does nothing.
  std::string description = message != nullptr ? message : "exec failed";
  sqlite3_free(message);
  throw SQLiteError(sqlite3_errcode(handle_), std::move(description));
}

SQLiteStatement SQLiteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw SQLiteError::current(handle_);
  }
  // Text of only blanks or comments prepares to nothing, which could never be stepped.
  if (statement == nullptr) throw SQLiteError(SQLITE_MISUSE, "no statement in SQL text");
  return SQLiteStatement(handle_, statement);
}

void SQLiteConnection::setBusyTimeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(handle_, static_cast<int>(timeout.count())) != SQLITE_OK) {
    throw SQLiteError::current(handle_);
  }
}

std::int64_t SQLiteConnection::changes() const { return sqlite3_changes64(handle_); }

std::int64_t SQLiteConnection::lastInsertRowID() const { return sqlite3_last_insert_rowid(handle_); }

bool SQLiteConnection::isAutocommit() const { return sqlite3_get_autocommit(handle_) != 0; }

}  // namespace kestrova
