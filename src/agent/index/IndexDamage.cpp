/*
 * Recognises errors that mean a corrupt database file, and renames such a file with its companions
 * under one timestamped name, so a new database can take the old path.
 */
#include "agent/index/IndexDamage.h"

#include <sqlite3.h>

#include <system_error>

#include "platform/sqlite/SQLiteError.h"

namespace kestrova {
namespace {

std::string compactTime(Date now) {
  std::string text = dates::iso8601(now);  // "2026-12-13T16:05:00Z"
  // Gives "20261213T160500Z" for the time above.
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

}  // namespace

bool IndexDamage::isDamagedDatabase(const std::exception& error) {
  if (const auto* sqlite = dynamic_cast<const SQLiteError*>(&error)) {
    // The low byte of an extended SQLite code is its primary code: 779 (SQLITE_CORRUPT_INDEX)
    // gives 11, SQLITE_CORRUPT.
    const int primary = sqlite->code() & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      // Recursion follows the chain of nested errors to any depth.
      return isDamagedDatabase(inner);
    } catch (...) {
    }
  }
  return false;
}

std::filesystem::path IndexDamage::moveAside(const std::filesystem::path& databaseFile, Date now) {
  const std::filesystem::path aside = databaseFile.string() + ".damaged-" + compactTime(now);
  // Goes first and throws on failure, so the log is never parted from a database that stayed in
  // place.
  std::filesystem::rename(databaseFile, aside);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path companion = databaseFile.string() + suffix;
    std::error_code error;
    if (!std::filesystem::exists(companion, error)) continue;
    std::filesystem::rename(companion, aside.string() + suffix, error);
    // A log or shared-memory file left beside a new database would be read as belonging to it.
    if (error) std::filesystem::remove(companion, error);
  }
  return aside;
}

}  // namespace kestrova
