#pragma once

#include "platform/sqlite/SQLiteConnection.h"

namespace kestrova {

// A transaction for the life of a scope: begun by the constructor, ended by commit(), rolled back
// by the destructor when commit() was not reached (an exception left the scope). Not nestable:
// inside a transaction use SQLiteSavepoint.
class SQLiteTransaction {
 public:
  enum class Mode { deferred, immediate, exclusive };

  // Throws when BEGIN fails; nothing is open then.
  SQLiteTransaction(SQLiteConnection& connection, Mode mode);
  // Rolls back an open transaction; an error of the rollback is dropped (the connection then rolls
  // back by itself or the next BEGIN reports it).
  ~SQLiteTransaction();
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

  // Throws when COMMIT fails; the destructor then rolls back.
  void commit();

 private:
  SQLiteConnection& connection_;
  bool open_ = true;
};

}  // namespace kestrova
