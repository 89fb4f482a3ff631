// Index files made by the first schema (no stored child counts; the keyset order in an index of
// its own) are upgraded when the writer opens them: every stored row, journal entry and meta value
// is kept, each folder gets its count, and a process killed part-way through the upgrade leaves a
// file that opens as either schema, never half of one.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "agent/index/IndexDatabase.h"
#include "support/ChildWritingAtMost.h"

namespace kestrova {
namespace index_schema_upgrade_test {

namespace fs = std::filesystem;
using indextest::ScratchFolder;

// The first schema exactly as files of that time hold it.
const char* const firstSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE items(\n"
    "  rowid        INTEGER PRIMARY KEY,\n"
    "  item_id      TEXT NOT NULL UNIQUE,\n"
    "  root_id      TEXT NOT NULL,\n"
    "  parent_rowid INTEGER,\n"
    "  name         TEXT NOT NULL,\n"
    "  sort_key     BLOB NOT NULL,\n"
    "  kind         INTEGER NOT NULL,\n"
    "  size         INTEGER NOT NULL,\n"
    "  mtime        INTEGER NOT NULL,\n"
    "  content_hash TEXT,\n"
    "  generation   INTEGER NOT NULL,\n"
    "  seq          INTEGER NOT NULL,\n"
    "  file_key     TEXT,\n"
    "  birth        TEXT,\n"
    "  version_seq  INTEGER NOT NULL,\n"
    "  listed_at    INTEGER\n"
    ");"
    "CREATE UNIQUE INDEX items_children ON items(parent_rowid, sort_key, rowid);"
    "CREATE UNIQUE INDEX items_name ON items(parent_rowid, name);"
    "CREATE UNIQUE INDEX items_file_key ON items(root_id, file_key) WHERE file_key IS NOT NULL;"
    "CREATE INDEX items_unlisted ON items(kind) WHERE listed_at IS NULL;"
    "CREATE TABLE journal(\n"
    "  seq                INTEGER PRIMARY KEY,\n"
    "  op                 INTEGER NOT NULL,\n"
    "  item_id            TEXT NOT NULL,\n"
    "  parent_id          TEXT,\n"
    "  previous_parent_id TEXT,\n"
    "  record             BLOB,\n"
    "  created_at         INTEGER NOT NULL\n"
    ");"
    "CREATE INDEX journal_item ON journal(item_id, seq);";

// A first-schema file in WAL mode with 16 KiB pages: one root, `folders` folders below it (every
// tenth one left unlisted and empty), `filesPerFolder` files in each listed one, a journal entry
// per folder, and the meta values of a running index.
void writeFirstSchemaFile(const fs::path& path, int folders, int filesPerFolder) {
  SQLiteConnection connection(path.string(), SQLiteConnection::readWrite | SQLiteConnection::create);
  connection.execute("PRAGMA page_size=16384");
  connection.execute("PRAGMA journal_mode=WAL");
  connection.execute("BEGIN");
  connection.execute(firstSchema);
  connection.execute(
      "INSERT INTO meta VALUES('schema_version', '1'), ('epoch', '1-0123456789abcdef'), ('high_water_seq', '77'),"
      "('floor_seq', '3'), ('crawl_state', 'done');"
      "INSERT INTO items VALUES(1, 'item-root', 'root-1', NULL, 'Root', x'00', 0, 0, 1700000000, NULL, 1, 0, NULL, "
      "NULL, 5, 1700000001);");
  connection.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(folders) +
      ")\n"
      "INSERT INTO items SELECT 1 + i, 'item-folder-' || i, 'root-1', 1, 'folder ' || i, x'00' || CAST('folder ' || i "
      "AS BLOB), 0, 0, 1700000000 + i, NULL, 1, i, 'dev1:' || (1000 + i), '1700000000.' || i, i, "
      "CASE WHEN i % 10 = 0 THEN NULL ELSE 1700000002 END FROM n;");
  connection.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(folders * filesPerFolder - 1) +
      ")\n"
      "INSERT INTO items SELECT NULL, 'item-file-' || i, 'root-1', 2 + i / " + std::to_string(filesPerFolder) +
      ", 'file ' || i || '.txt', x'01' || CAST('file ' || i || '.txt' AS BLOB), 2, i * 3, 1700000000, "
      "CASE WHEN i % 7 = 0 THEN 'hash-' || i END, 1 + i % 3, i, 'dev1:' || (100000000 + i), NULL, 0, NULL FROM n "
      "WHERE (2 + i / " + std::to_string(filesPerFolder) + " - 1) % 10 != 0;");
  connection.execute(
      "INSERT INTO journal SELECT rowid, rowid % 4, item_id, 'item-root', NULL, CAST('{}' AS BLOB), 1700000000 "
      "FROM items WHERE kind = 0 AND parent_rowid IS NOT NULL;");
  connection.execute("COMMIT");
}

// Every stored value of the rows, journal and meta that the first schema knew, in a fixed order
// (child counts and the schema version apart), read through a connection of its own.
std::vector<std::string> storedValues(const fs::path& path) {
  SQLiteConnection connection(path.string(), SQLiteConnection::readWrite);
  std::vector<std::string> values;
  for (const char* sql : {
           "SELECT rowid || '|' || item_id || '|' || root_id || '|' || ifnull(parent_rowid, '-') || '|' || name || "
           "'|' || hex(sort_key) || '|' || kind || '|' || size || '|' || mtime || '|' || ifnull(content_hash, '-') || "
           "'|' || generation || '|' || seq || '|' || ifnull(file_key, '-') || '|' || ifnull(birth, '-') || '|' || "
           "version_seq || '|' || ifnull(listed_at, '-') FROM items ORDER BY rowid",
           "SELECT seq || '|' || op || '|' || item_id || '|' || ifnull(parent_id, '-') || '|' || "
           "ifnull(previous_parent_id, '-') || '|' || hex(record) || '|' || created_at FROM journal ORDER BY seq",
           "SELECT key || '=' || value FROM meta WHERE key != 'schema_version' ORDER BY key",
       }) {
    SQLiteStatement statement = connection.prepare(sql);
    while (statement.step()) values.push_back(statement.row().text(0));
  }
  return values;
}

std::int64_t integerOf(IndexDatabase& db, const std::string& sql) {
  return db.first(sql, {}, [](const IndexRow& row) { return row.integer(0); }).value();
}

// Rows whose stored count differs from their children counted afresh.
std::int64_t wrongCounts(IndexDatabase& db) {
  return integerOf(db,
                   "SELECT COUNT(*) FROM items AS p WHERE p.child_count != "
                   "(SELECT COUNT(*) FROM items AS c WHERE c.parent_rowid = p.rowid)");
}

bool hasIndex(IndexDatabase& db, const std::string& name) {
  return integerOf(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'") == 1;
}

// The upgraded schema and its counts, on the file `db` has open, whose other values are `expected`.
void expectUpgraded(IndexDatabase& db, const fs::path& path, const std::vector<std::string>& expected) {
  EXPECT_EQ(db.first("PRAGMA integrity_check", {}, [](const IndexRow& row) { return row.text(0); }), "ok");
  EXPECT_TRUE(storedValues(path) == expected) << "a stored value changed";
  EXPECT_EQ(db.meta("schema_version"), std::to_string(IndexDatabase::schemaVersion));
  EXPECT_EQ(wrongCounts(db), 0);
  EXPECT_FALSE(hasIndex(db, "items_children"));
  EXPECT_TRUE(hasIndex(db, "items_page"));
}

TEST(IndexSchemaUpgrade, AFirstSchemaFileKeepsEveryValueAndGetsItsCounts) {
  ScratchFolder folder;
  const fs::path path = folder / "index.sqlite";
  writeFirstSchemaFile(path, 30, 20);
  const std::vector<std::string> before = storedValues(path);
  ASSERT_EQ(before.size(), 1u + 30u + 27u * 20u + 30u + 4u);
  {
    IndexDatabase writer(path.string(), false);
    expectUpgraded(writer, path, before);
    EXPECT_EQ(integerOf(writer, "SELECT child_count FROM items WHERE rowid = 1"), 30);
    EXPECT_EQ(integerOf(writer, "SELECT child_count FROM items WHERE rowid = 2"), 20);
    EXPECT_EQ(integerOf(writer, "SELECT child_count FROM items WHERE rowid = 11"), 0);  // an unlisted folder
  }

  // Opening it again changes nothing; the counts then follow every insert, move and delete.
  IndexDatabase writer(path.string(), false);
  expectUpgraded(writer, path, before);
  writer.run(
      "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, generation, seq, "
      "version_seq) VALUES('item-new', 'root-1', 2, 'new.txt', x'01', 2, 1, 1, 1, 1, 1)");
  writer.run("UPDATE items SET parent_rowid = 3 WHERE item_id = 'item-file-0'");
  writer.run("UPDATE items SET name = 'renamed.txt', parent_rowid = 3 WHERE item_id = 'item-file-1'");
  writer.run("DELETE FROM items WHERE item_id = 'item-file-30'");
  writer.run("UPDATE items SET size = 5, parent_rowid = 3 WHERE item_id = 'item-file-31'");
  EXPECT_EQ(wrongCounts(writer), 0);
  EXPECT_EQ(integerOf(writer, "SELECT child_count FROM items WHERE rowid = 2"), 19);
  EXPECT_EQ(integerOf(writer, "SELECT child_count FROM items WHERE rowid = 3"), 21);
}

// The upgrade of a file killed part-way, wherever its writes stop: while the upgrade's pages reach
// the log, or while they are copied into the file after the commit. The next open finds the first
// schema whole (and upgrades it) or the upgrade whole.
TEST(IndexSchemaUpgrade, AnUpgradeKilledPartWayLeavesOneSchemaOrTheOther) {
  ScratchFolder folder;
  const fs::path original = folder / "first.sqlite";
  writeFirstSchemaFile(original, 200, 150);
  {
    SQLiteConnection folding(original.string(), SQLiteConnection::readWrite);
    folding.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::vector<std::string> expected = storedValues(original);
  const auto originalSize = static_cast<rlim_t>(fs::file_size(original));

  int killed = 0;
  for (const rlim_t limit : {rlim_t{64} << 10, rlim_t{1} << 20, rlim_t{6} << 20, originalSize}) {
    SCOPED_TRACE("writes stop at " + std::to_string(limit) + " bytes");
    const fs::path path = folder / ("upgrade-" + std::to_string(limit) + ".sqlite");
    fs::copy_file(original, path);
    const int status = testing::waitStatusOfChildWritingAtMost(limit, [&] {
      IndexDatabase writer(path.string(), false);
      return 0;
    });
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      killed += 1;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    IndexDatabase writer(path.string(), false);
    expectUpgraded(writer, path, expected);
  }
  EXPECT_GE(killed, 2) << "no write of the upgrade was cut off";
}

}  // namespace index_schema_upgrade_test
}  // namespace kestrova
