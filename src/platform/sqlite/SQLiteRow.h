#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/encoding/Bytes.h"

struct sqlite3_stmt;

namespace kestrova {

// The current result row of a stepped statement. Valid only until the statement steps again or is
// reset, so a row is read inside the callback that receives it and never kept. Columns are
// numbered from 0. Reading never fails: SQLite converts between storage classes as it always does.
class SQLiteRow {
 public:
  explicit SQLiteRow(sqlite3_stmt* statement) : statement_(statement) {}

  int columnCount() const;
  bool isNull(int column) const;

  std::int64_t integer(int column) const;
  // NULL reads as the empty string.
  std::string text(int column) const;
  // NULL and a zero-length blob both read as empty bytes.
  Bytes blob(int column) const;

  // NULL reads as absent; anything else as the plain readers above give it, so an empty text or a
  // zero-length blob is present and empty.
  std::optional<std::int64_t> optionalInteger(int column) const;
  std::optional<std::string> optionalText(int column) const;
  std::optional<Bytes> optionalBlob(int column) const;
  std::optional<double> optionalReal(int column) const;

 private:
  sqlite3_stmt* statement_;
};

}  // namespace kestrova
