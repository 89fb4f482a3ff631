#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/index/IndexDatabase.h"

namespace kestrova {

// The index's running totals, one row per root in the table "item_counts": how many rows the items
// table holds for the root, and how many of them are folders or packages whose children have been
// listed (kind != 2 AND listed_at IS NOT NULL). Triggers on the items table keep them as the rows
// change, in the same transaction as the change, so they are exact after any committed write and
// after any crash; reading them costs the same at a thousand rows as at a million, where counting
// the table grows with it.
//
//   item_counts(root_id TEXT PRIMARY KEY, items INTEGER, listed_folders INTEGER) WITHOUT ROWID
//
// A root's row stays when its rows are gone or it is no longer served (its totals are then 0 or
// simply not asked for).
class SQLiteItemIndexCounts {
 public:
  struct RootTotals {
    std::string rootID;
    std::int64_t items = 0;
    std::int64_t listedFolders = 0;
  };

  // Writer, inside the schema's write transaction and after the items table exists. Creates the
  // table and its triggers when missing; a file that had no such table (made before it existed)
  // gets its totals counted here, once. Idempotent.
  static void install(IndexDatabase& database);

  // The stored totals of every root that ever had a row, in no particular order.
  static std::vector<RootTotals> read(IndexDatabase& database);
};

}  // namespace kestrova
