/*
 * Turns a SQLite code and message into an exception whose text is composed once, at construction.
 */
#include "platform/sqlite/SQLiteError.h"

#include <sqlite3.h>

namespace kestrova {

// Relies on code_ and message_ being declared before description_.
SQLiteError::SQLiteError(int code, std::string message)
    : code_(code), message_(std::move(message)), description_("sqlite " + std::to_string(code_) + ": " + message_) {}

SQLiteError SQLiteError::current(sqlite3* connection) {
  const char* text = sqlite3_errmsg(connection);
  return SQLiteError(sqlite3_errcode(connection), text != nullptr ? text : "");
}

}  // namespace kestrova
