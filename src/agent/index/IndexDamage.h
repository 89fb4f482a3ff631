#pragma once

#include <exception>
#include <filesystem>

#include "platform/time/Date.h"

namespace kestrova {

// The index is derived from the disk, so a damaged database file is never repaired in place: it is
// moved aside and the index is built again by a crawl.
struct IndexDamage {
  // Whether a failure says the database file itself is damaged (SQLite's "corrupt" or "not a
  // database", also when nested in another error), as opposed to busy, full, missing or refused.
  static bool isDamagedDatabase(const std::exception& error);

  // Renames the database file and its "-wal" and "-shm" companions, where present, to
  // "<name>.damaged-<yyyyMMddTHHmmssZ>" (plus the companion's suffix) in the same folder, and
  // returns the new path of the database file. Throws std::system_error when the database file
  // cannot be moved; a companion that cannot be moved is removed instead.
  static std::filesystem::path moveAside(const std::filesystem::path& databaseFile, Date now);
};

}  // namespace kestrova
