#include "agent/index/SQLiteItemIndexCounts.h"

namespace kestrova {

namespace {

const char* const countsTableSQL =
    "CREATE TABLE IF NOT EXISTS item_counts(\n"
    "  root_id        TEXT PRIMARY KEY,\n"
    "  items          INTEGER NOT NULL,\n"
    "  listed_folders INTEGER NOT NULL\n"
    ") WITHOUT ROWID";

// Whether a row counts as a listed folder is one expression, kept alike in every trigger and in the
// first count: 1 for a folder or package (kind 0 or 1) with listed_at set, else 0.
//
// A REPLACE that deletes a row would fire no delete trigger (recursive_triggers is off); nothing
// writes items that way, and the child_count triggers rely on the same.
const char* const countTriggerStatements[] = {
    "CREATE TRIGGER IF NOT EXISTS item_counts_added AFTER INSERT ON items BEGIN\n"
    "  INSERT INTO item_counts(root_id, items, listed_folders)\n"
    "  VALUES(new.root_id, 1, new.kind != 2 AND new.listed_at IS NOT NULL)\n"
    "  ON CONFLICT(root_id) DO UPDATE SET items = items + 1,\n"
    "    listed_folders = listed_folders + excluded.listed_folders;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS item_counts_removed AFTER DELETE ON items BEGIN\n"
    "  UPDATE item_counts SET items = items - 1,\n"
    "    listed_folders = listed_folders - (old.kind != 2 AND old.listed_at IS NOT NULL)\n"
    "  WHERE root_id = old.root_id;\n"
    "END",
    // Fires only when the row changes root or stops or starts counting as a listed folder: a
    // relisting restamps listed_at on every listed folder and must stay cheap.
    "CREATE TRIGGER IF NOT EXISTS item_counts_changed AFTER UPDATE OF root_id, kind, listed_at ON items\n"
    "WHEN old.root_id IS NOT new.root_id\n"
    "  OR (old.kind != 2 AND old.listed_at IS NOT NULL) != (new.kind != 2 AND new.listed_at IS NOT NULL) BEGIN\n"
    "  UPDATE item_counts SET items = items - 1,\n"
    "    listed_folders = listed_folders - (old.kind != 2 AND old.listed_at IS NOT NULL)\n"
    "  WHERE root_id = old.root_id;\n"
    "  INSERT INTO item_counts(root_id, items, listed_folders)\n"
    "  VALUES(new.root_id, 1, new.kind != 2 AND new.listed_at IS NOT NULL)\n"
    "  ON CONFLICT(root_id) DO UPDATE SET items = items + 1,\n"
    "    listed_folders = listed_folders + excluded.listed_folders;\n"
    "END",
};

const char* const firstCountSQL =
    "INSERT INTO item_counts(root_id, items, listed_folders)\n"
    "SELECT root_id, COUNT(*), SUM(kind != 2 AND listed_at IS NOT NULL) FROM items GROUP BY root_id";

}  // namespace

void SQLiteItemIndexCounts::install(IndexDatabase& database) {
  const bool present = database
                           .first("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'item_counts'", {},
                                  [](const IndexRow&) { return true; })
                           .has_value();
  database.execute(countsTableSQL);
  for (const char* statement : countTriggerStatements) database.execute(statement);
  // In the caller's transaction with the table and its triggers: no write can fall between the
  // count and the first trigger, and a crash leaves neither.
  if (!present) database.execute(firstCountSQL);
}

std::vector<SQLiteItemIndexCounts::RootTotals> SQLiteItemIndexCounts::read(IndexDatabase& database) {
  std::vector<RootTotals> totals;
  database.query("SELECT root_id, items, listed_folders FROM item_counts", {}, [&](const IndexRow& row) {
    totals.push_back(RootTotals{.rootID = row.text(0), .items = row.integer(1), .listedFolders = row.integer(2)});
    return true;
  });
  return totals;
}

}  // namespace kestrova
