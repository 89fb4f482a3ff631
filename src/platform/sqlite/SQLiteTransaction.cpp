/*
 * Sends BEGIN, COMMIT and ROLLBACK over a borrowed connection, with open_ deciding whether the
 * destructor still has something to undo.
 */
#include "platform/sqlite/SQLiteTransaction.h"

namespace kestrova {

namespace {

const char* beginText(SQLiteTransaction::Mode mode) {
  switch (mode) {
    case SQLiteTransaction::Mode::deferred:
      return "BEGIN DEFERRED";
    case SQLiteTransaction::Mode::immediate:
      return "BEGIN IMMEDIATE";
    case SQLiteTransaction::Mode::exclusive:
      return "BEGIN EXCLUSIVE";
  }
  return "BEGIN";
}

}  // namespace

SQLiteTransaction::SQLiteTransaction(SQLiteConnection& connection, Mode mode) : connection_(connection) {
  connection_.execute(beginText(mode));
}

SQLiteTransaction::~SQLiteTransaction() {
  if (!open_) return;
  try {
    connection_.execute("ROLLBACK");
  } catch (...) {
  }
}

void SQLiteTransaction::commit() {
  connection_.execute("COMMIT");
  // Cleared only after COMMIT succeeds: if it throws, say because the database is busy, open_
  // stays true for the destructor.
  open_ = false;
}

}  // namespace kestrova
