/*
 * Drives a prepared statement through its cycle: bind parameters, step until false, then reset
 * before binding again, since SQLite refuses to bind a statement that has been stepped and not
 * reset. The statement handle is owned and finalized here; the connection pointer is borrowed and
 * serves to fetch error details.
 */
#include "platform/sqlite/SQLiteStatement.h"

#include <sqlite3.h>

#include <utility>

#include "platform/sqlite/SQLiteError.h"

namespace kestrova {

SQLiteStatement::~SQLiteStatement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalized before its pointer is overwritten, or it would leak and keep
    // its connection from closing fully.
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

void SQLiteStatement::bind(int index, const SQLiteValue& value) {
  // Empty text and blobs get a non-null pointer: SQLite binds a null pointer as NULL.
  static const char empty[1] = {0};
  int result = SQLITE_OK;
  if (const auto* integer = value.integer()) {
    result = sqlite3_bind_int64(statement_, index, *integer);
  } else if (const auto* real = value.real()) {
    result = sqlite3_bind_double(statement_, index, *real);
  } else if (const auto* text = value.text()) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` may be gone by the
    // time step() runs.
    result = sqlite3_bind_text64(statement_, index, text->empty() ? empty : text->data(), text->size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* blob = value.blob()) {
    const void* data = blob->empty() ? static_cast<const void*>(empty) : static_cast<const void*>(blob->data());
    result = sqlite3_bind_blob64(statement_, index, data, blob->size(), SQLITE_TRANSIENT);
  } else {
    result = sqlite3_bind_null(statement_, index);
  }
  if (result != SQLITE_OK) throw SQLiteError::current(connection_);
}

void SQLiteStatement::bindAll(const std::vector<SQLiteValue>& values) {
  // SQLite numbers parameters from 1: the values {7, "a"} bind 7 to parameter 1 and "a" to
  // parameter 2.
  int index = 1;
  for (const auto& value : values) bind(index++, value);
}

bool SQLiteStatement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  throw SQLiteError::current(connection_);
}

void SQLiteStatement::reset() { sqlite3_reset(statement_); }

// reset() keeps the bound values; this sets the parameters back to NULL.
void SQLiteStatement::clearBindings() { sqlite3_clear_bindings(statement_); }

std::string SQLiteStatement::sql() const {
  const char* text = sqlite3_sql(statement_);
  return text != nullptr ? text : "";
}

}  // namespace kestrova
