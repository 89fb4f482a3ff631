#pragma once

#include <cstdint>

#include "agent/index/IndexDatabase.h"

namespace kestrova {

// What retention needs to know of the change journal without reading it: how many rows it holds
// and the sum of their byte estimates ("length(record) + length(item_id) + 64", a row without a
// record counting 0), kept in the one-row table "journal_totals" by triggers on the journal, in the
// same transaction as each change, so they are exact after any committed write and after any
// crash. Beside them, the index "journal_age" on created_at finds the rows past an age limit
// without a walk of those that are not.
//
//   journal_totals(id INTEGER PRIMARY KEY CHECK (id = 0), records INTEGER, bytes INTEGER)
//
// A tick with nothing to remove then reads one row and one index entry, whatever the journal's
// length.
class SQLiteItemIndexJournalTotals {
 public:
  struct Totals {
    std::int64_t records = 0;
    std::int64_t bytes = 0;
    friend bool operator==(const Totals&, const Totals&) = default;
  };

  // Writer, inside the schema's write transaction and after the journal table exists. Creates the
  // table, its triggers and the age index when missing; a file that had no such table (made before
  // it existed) gets its journal counted here, once. Idempotent.
  static void install(IndexDatabase& database);

  // The stored totals.
  static Totals read(IndexDatabase& database);
};

}  // namespace kestrova
