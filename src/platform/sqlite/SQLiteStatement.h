#pragma once

#include <string>
#include <vector>

#include "platform/sqlite/SQLiteRow.h"
#include "platform/sqlite/SQLiteValue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova {

// One prepared statement, finalized on destruction. Made by SQLiteConnection::prepare and used on
// that connection's thread only; it must be destroyed before its connection. Every failure throws
// SQLiteError with the connection's current code and message.
class SQLiteStatement {
 public:
  SQLiteStatement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  ~SQLiteStatement();
  SQLiteStatement(SQLiteStatement&& other) noexcept;
  SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // Binds `value` to parameter `index` (1-based). SQLite copies text and blobs. An empty blob
  // binds as a zero-length blob and empty text as empty text, never as NULL.
  void bind(int index, const SQLiteValue& value);
  // Binds the values to parameters 1 to n, in order.
  void bindAll(const std::vector<SQLiteValue>& values);

  // True when a row is ready (read it with row()), false when the statement has run to its end.
  // Any other outcome throws.
  bool step();
  SQLiteRow row() const { return SQLiteRow(statement_); }

  // Makes the statement ready to run again. The result of an earlier failed step is not raised
  // again here: step() has reported it already.
  void reset();
  void clearBindings();

  std::string sql() const;

 private:
  sqlite3* connection_;
  sqlite3_stmt* statement_;
};

}  // namespace kestrova
