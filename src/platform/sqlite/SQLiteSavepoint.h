#pragma once

#include <string>

#include "platform/sqlite/SQLiteConnection.h"

namespace kestrova {

// A savepoint for the life of a scope, nestable inside a transaction or another savepoint (outside
// any transaction it opens one of its own). release() keeps the work; the destructor undoes it when
// release() was not reached.
class SQLiteSavepoint {
 public:
  // `name` goes into the SQL text, so it is a program constant: precondition, a letter or "_"
  // followed by letters, digits or "_". Throws when SAVEPOINT fails.
  SQLiteSavepoint(SQLiteConnection& connection, std::string name);
  // Rolls back to the savepoint and releases it; errors are dropped.
  ~SQLiteSavepoint();
  SQLiteSavepoint(const SQLiteSavepoint&) = delete;
  SQLiteSavepoint& operator=(const SQLiteSavepoint&) = delete;

  void release();

 private:
  SQLiteConnection& connection_;
  std::string name_;
  bool open_ = true;
};

}  // namespace kestrova
