#pragma once

#include <string>

namespace kestrova {

// A probe that the SQLite library the stores rely on is linked and works.
struct V3SQLiteLink {
  // The version text of the linked library ("3.40.1").
  static std::string libraryVersion();
  // Opens a private in-memory database, creates a table and inserts a row, closes it on every
  // path, and answers whether opening and both statements succeeded. Leaves nothing on disk.
  static bool selfTest();
};

}  // namespace kestrova
