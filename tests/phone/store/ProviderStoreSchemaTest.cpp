/*
 * Pins the database layout of the provider store, so that a change to a table, index, key or file
 * name shows up as a failing test. The first test lets the index create and fill a real file,
 * closes it, and has the separate sqlite3 shell describe it. The second runs the create statements
 * again on an in-memory connection and compares the schema before and after. The third compares
 * the meta keys and the paths of the store and its companion files with literal values.
 */
#include <gtest/gtest.h>

#include "phone/store/ProviderStoreSchema.h"
#include "phone/store/ProviderStoreTestSupport.h"

namespace kestrova {
namespace provider_store_schema_test {

using testing::StoreFile;
using testing::shell;

TEST(ProviderStoreSchema, TheShellSeesTheEightObjectsWithTheirColumnsAndAWriteAheadLog) {
  StoreFile file;
  auto index = file.open();
  // Some writes of every kind, so the integrity check has something to check.
  testing::store(*index, {testing::folderRecord("f", std::nullopt, "F"), testing::fileRecord("a", "f", "a.txt")});
  index->markRequestProcessed(Uuid::random(), Date(std::chrono::seconds(5)));
  // removeSubtree runs inside write, so that what it changes is committed as one transaction.
  index->write([&] { index->removeSubtree(ItemID("f"), 3); });
  // The index lets go of the file before the shell opens it. Write-ahead logging is recorded in
  // the database file itself, so the shell still reports wal after the close.
  index->close();

  // Each statement is one argument to the shell, and the output lines follow in the same order as
  // the statements. The filter on sql leaves out the indexes SQLite makes by itself for primary
  // keys, and the ORDER BY clauses keep the lines in a fixed order.
  const auto lines = shell(
      file.path,
      {"PRAGMA journal_mode;",
       "SELECT type || ' ' || name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid;",
       "SELECT m.name || '.' || p.name || ' ' || p.type || ' ' || p.\"notnull\" || ' ' || ifnull(p.dflt_value, '-')"
       " || ' ' || p.pk FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'"
       " ORDER BY m.rowid, p.cid;",
       "SELECT m.name || ' ' || i.seqno || ' ' || i.name FROM sqlite_master m, pragma_index_info(m.name) i"
       " WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name, i.seqno;",
       "PRAGMA integrity_check;"},
      file.folder / "shell.txt");
  if (!lines) GTEST_SKIP() << "the sqlite3 shell is not installed";
  // A column line reads table.column, type, not-null flag, default or a dash, and place in the
  // primary key. So items.local_only INTEGER 1 0 0 is not null, defaults to 0 and is no key, while
  // items.item_id TEXT 0 - 1 has no default and is the key. An index line gives the index, the
  // position and the column.
  const std::vector<std::string> expected = {
      "wal",
      "table items", "index items_children", "index items_order", "table folders", "table tombstones",
      "table fp_changes", "table meta", "table processed_requests",
      "items.item_id TEXT 0 - 1", "items.parent_id TEXT 0 - 0", "items.root_id TEXT 1 - 0",
      "items.name TEXT 1 - 0", "items.sort_key BLOB 1 - 0", "items.kind INTEGER 1 - 0", "items.size INTEGER 1 - 0",
      "items.mtime INTEGER 1 - 0", "items.content_hash TEXT 0 - 0", "items.generation INTEGER 1 - 0",
      "items.child_count INTEGER 0 - 0", "items.folder_version TEXT 0 - 0", "items.seq INTEGER 1 - 0",
      "items.sync_state TEXT 0 - 0", "items.cached_content_path TEXT 0 - 0", "items.local_only INTEGER 1 0 0",
      "items.materialized INTEGER 1 0 0", "items.last_used_at INTEGER 0 - 0", "items.seen_generation INTEGER 0 - 0",
      "folders.item_id TEXT 0 - 1", "folders.server_version TEXT 0 - 0", "folders.listing_state INTEGER 1 - 0",
      "folders.listing_generation INTEGER 1 0 0", "folders.next_cursor TEXT 0 - 0",
      "folders.max_page_anchor TEXT 0 - 0", "folders.pending_version TEXT 0 - 0",
      "folders.last_page_written INTEGER 1 0 0", "folders.completed_generation INTEGER 1 0 0",
      "folders.validated_at INTEGER 0 - 0", "folders.needs_revalidation INTEGER 1 0 0",
      "tombstones.item_id TEXT 0 - 1", "tombstones.seq INTEGER 1 - 0",
      "fp_changes.seq INTEGER 0 - 1", "fp_changes.item_id TEXT 1 - 0", "fp_changes.kind INTEGER 1 - 0",
      "meta.key TEXT 0 - 1", "meta.value TEXT 0 - 0",
      "processed_requests.request_id TEXT 0 - 1", "processed_requests.processed_at INTEGER 1 - 0",
      "items_children 0 parent_id", "items_children 1 sort_key", "items_children 2 item_id",
      "items_order 0 sort_key", "items_order 1 item_id",
      "ok",
  };
  EXPECT_EQ(*lines, expected);
}

TEST(ProviderStoreSchema, CreatingTwiceChangesNothingAndItemDefaultsAreZeroAndNull) {
  ProviderSQLiteConnection connection(":memory:");
  // Joins type, name and SQL text of each object into one string, so a changed definition is
  // noticed as well as an added object. Indexes made by SQLite itself have no SQL text, hence the
  // ifnull.
  const auto schema = [&] {
    std::vector<std::string> objects;
    connection.query("SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY name", {},
                     [&](const ProviderSQLRow& row) { objects.push_back(row.text(0) + row.text(1) + row.text(2)); });
    return objects;
  };
  connection.prepareSchema({}, 0);
  const auto first = schema();
  // Running the statements against a schema that already exists must neither fail nor alter it, so
  // each has to tolerate that its object is there.
  for (const auto statement : ProviderStoreSchema::createStatements) connection.exec(statement);
  EXPECT_EQ(schema(), first);

  // Names the key and just those columns that are not null and have no default; the rest is left
  // to the schema, which is what the next query looks at.
  connection.run(
      "INSERT INTO items(item_id, root_id, name, sort_key, kind, size, mtime, generation, seq)"
      " VALUES('i', 'r', 'n', x'00', 0, 0, 0, 0, 0)");
  std::string defaults;
  // typeof turns a missing value into the word null, so an unset column can be told from a stored
  // zero or an empty text.
  connection.query("SELECT local_only, materialized, typeof(last_used_at), typeof(seen_generation) FROM items", {},
                   [&](const ProviderSQLRow& row) {
                     defaults = row.text(0) + " " + row.text(1) + " " + row.text(2) + " " + row.text(3);
                   });
  EXPECT_EQ(defaults, "0 0 null null");
}

TEST(ProviderStoreSchema, MetaKeysAndStoreFilesAreNamedAsTheStoreExpects) {
  std::vector<std::string_view> keys;
  // Casting positions to MetaKey works only while the enumeration runs from 0 without gaps. A new
  // key has to raise metaKeyCount and be added to the list below at the same place.
  for (std::size_t position = 0; position < ProviderStoreSchema::metaKeyCount; ++position) {
    keys.push_back(ProviderStoreSchema::rawValue(static_cast<ProviderStoreSchema::MetaKey>(position)));
  }
  const std::vector<std::string_view> expected = {
      "schema_version", "server_anchor", "roots", "roots_version", "fp_seq", "fp_floor", "import_state",
      "listing_generation_counter", "legacy_snapshot_sync_anchor", "legacy_snapshot_anchor_seq",
      "legacy_depth_limit"};
  EXPECT_EQ(keys, expected);

  // The space in the folder name shows that the path is taken as it is, without escaping.
  const auto store = ProviderStoreSchema::defaultPath("/var/app group/Shared");
  EXPECT_EQ(store, std::filesystem::path("/var/app group/Shared/provider-index.sqlite"));
  // The suffixes are SQLite's own and are appended to the full file name; they do not replace the
  // sqlite extension.
  const auto companions = ProviderStoreSchema::auxiliaryPaths(store);
  EXPECT_EQ(companions[0], "/var/app group/Shared/provider-index.sqlite-wal");
  EXPECT_EQ(companions[1], "/var/app group/Shared/provider-index.sqlite-shm");
  EXPECT_EQ(companions[2], "/var/app group/Shared/provider-index.sqlite-journal");
}

}  // namespace provider_store_schema_test
}  // namespace kestrova
