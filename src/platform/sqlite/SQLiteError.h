#pragma once

#include <exception>
#include <string>

struct sqlite3;

namespace kestrova {

// A failure reported by SQLite: its result code and its message. The text form, which is also
// what(), is "sqlite <code>: <message>".
class SQLiteError : public std::exception {
 public:
  SQLiteError(int code, std::string message);

  // The connection's current error code and message (sqlite3_errcode, sqlite3_errmsg).
  static SQLiteError current(sqlite3* connection);

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const SQLiteError& left, const SQLiteError& right) {
    return left.code_ == right.code_ && left.message_ == right.message_;
  }

 private:
  int code_;
  std::string message_;
  std::string description_;
};

}  // namespace kestrova
