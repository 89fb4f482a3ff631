#include "agent/index/SQLiteItemIndexJournalTotals.h"

namespace kestrova {

namespace {

const char* const journalTotalsTableSQL =
    "CREATE TABLE IF NOT EXISTS journal_totals(\n"
    "  id      INTEGER PRIMARY KEY CHECK (id = 0),\n"
    "  records INTEGER NOT NULL,\n"
    "  bytes   INTEGER NOT NULL\n"
    ")";

// The byte estimate of a row is one expression, kept alike in every trigger, in the first count
// and in retention's walk: NULL (no record) counts 0.
const char* const journalTotalsStatements[] = {
    "CREATE TRIGGER IF NOT EXISTS journal_totals_added AFTER INSERT ON journal BEGIN\n"
    "  UPDATE journal_totals SET records = records + 1,\n"
    "    bytes = bytes + COALESCE(length(new.record) + length(new.item_id) + 64, 0)\n"
    "  WHERE id = 0;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS journal_totals_removed AFTER DELETE ON journal BEGIN\n"
    "  UPDATE journal_totals SET records = records - 1,\n"
    "    bytes = bytes - COALESCE(length(old.record) + length(old.item_id) + 64, 0)\n"
    "  WHERE id = 0;\n"
    "END",
    // Nothing rewrites a journal row today; should anything, the sum stays exact.
    "CREATE TRIGGER IF NOT EXISTS journal_totals_changed AFTER UPDATE OF record, item_id ON journal BEGIN\n"
    "  UPDATE journal_totals SET bytes = bytes - COALESCE(length(old.record) + length(old.item_id) + 64, 0)\n"
    "    + COALESCE(length(new.record) + length(new.item_id) + 64, 0)\n"
    "  WHERE id = 0;\n"
    "END",
    "CREATE INDEX IF NOT EXISTS journal_age ON journal(created_at)",
};

const char* const journalFirstCountSQL =
    "INSERT INTO journal_totals(id, records, bytes)\n"
    "SELECT 0, COUNT(*), COALESCE(SUM(length(record) + length(item_id) + 64), 0) FROM journal";

}  // namespace

void SQLiteItemIndexJournalTotals::install(IndexDatabase& database) {
  const bool present = database
                           .first("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'journal_totals'", {},
                                  [](const IndexRow&) { return true; })
                           .has_value();
  database.execute(journalTotalsTableSQL);
  for (const char* statement : journalTotalsStatements) database.execute(statement);
  // In the caller's transaction with the table and its triggers: no journal write can fall between
  // the count and the first trigger, and a crash leaves neither.
  if (!present) database.execute(journalFirstCountSQL);
}

SQLiteItemIndexJournalTotals::Totals SQLiteItemIndexJournalTotals::read(IndexDatabase& database) {
  return database
      .first("SELECT records, bytes FROM journal_totals WHERE id = 0", {},
             [](const IndexRow& row) { return Totals{row.integer(0), row.integer(1)}; })
      .value_or(Totals{});
}

}  // namespace kestrova
