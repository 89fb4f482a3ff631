#include "core/v3/V3SQLiteLink.h"

#include <sqlite3.h>

namespace kestrova {

std::string V3SQLiteLink::libraryVersion() { return sqlite3_libversion(); }

bool V3SQLiteLink::selfTest() {
  sqlite3* database = nullptr;
  const int opened = sqlite3_open_v2(":memory:", &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  bool succeeded = opened == SQLITE_OK;
  if (succeeded) {
    succeeded = sqlite3_exec(database, "CREATE TABLE t(x INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);", nullptr,
                             nullptr, nullptr) == SQLITE_OK;
  }
  // sqlite3_open_v2 may hand back a handle even when it fails; it must be closed either way.
  sqlite3_close(database);
  return succeeded;
}

}  // namespace kestrova
