#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/encoding/Bytes.h"
#include "platform/sqlite/SQLiteRow.h"

namespace kestrova {

// The current result row of a provider store query, valid only inside the row callback that
// receives it. Columns are numbered from 0. Text comes back as well-formed UTF-8: ill-formed
// sequences read as U+FFFD, so a damaged value never reaches an identifier or a name as is.
class ProviderSQLRow {
 public:
  explicit ProviderSQLRow(const SQLiteRow& row) : row_(row) {}

  bool isNull(int column) const { return row_.isNull(column); }
  // NULL reads as 0.
  std::int64_t integer(int column) const { return row_.integer(column); }
  // NULL reads as the empty text.
  std::string text(int column) const;
  Bytes blob(int column) const { return row_.blob(column); }
  // NULL reads as absent.
  std::optional<std::int64_t> optionalInteger(int column) const { return row_.optionalInteger(column); }
  std::optional<std::string> optionalText(int column) const;

 private:
  const SQLiteRow& row_;
};

}  // namespace kestrova
