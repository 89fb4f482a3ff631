#include "platform/sqlite/SQLiteRow.h"

#include <sqlite3.h>

namespace kestrova {

int SQLiteRow::columnCount() const { return sqlite3_column_count(statement_); }

bool SQLiteRow::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t SQLiteRow::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string SQLiteRow::text(int column) const {
  // The pointer first, then the length: asking for the text may convert the value in place.
  const auto* characters = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  if (characters == nullptr || length <= 0) return {};
  return std::string(characters, static_cast<std::size_t>(length));
}

Bytes SQLiteRow::blob(int column) const {
  // A zero-length blob comes back as a null pointer, exactly like NULL.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || length <= 0) return {};
  return Bytes(data, data + length);
}

std::optional<std::int64_t> SQLiteRow::optionalInteger(int column) const {
  if (isNull(column)) return std::nullopt;
  return integer(column);
}

std::optional<std::string> SQLiteRow::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

std::optional<Bytes> SQLiteRow::optionalBlob(int column) const {
  // Only the column type tells NULL from an empty blob.
  if (isNull(column)) return std::nullopt;
  return blob(column);
}

std::optional<double> SQLiteRow::optionalReal(int column) const {
  if (isNull(column)) return std::nullopt;
  return sqlite3_column_double(statement_, column);
}

}  // namespace kestrova
