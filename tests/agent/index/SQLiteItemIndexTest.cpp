/*
 * Checks what the SQLite index keeps in its database file: meta rows, root rows, counters and the
 * cursor key. Many tests open an index, let it close at the end of a scope and open the same file
 * again, so that what survives can be told from what is held in memory. The row helpers query the
 * tables through the index's own writer connection, under its lock, and so show what is stored
 * beside what the accessors report. The last test reads the file from a separate sqlite3 process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "IndexTestSupport.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3Error.h"

// POSIX leaves declaring this to the program; posix_spawnp below passes it on as the child's
// environment.
extern char** environ;

namespace kestrova {
namespace sq_lite_item_index_test {

using indextest::configurationFor;

// Whether `text` is `prefix` followed by exactly `digits` lowercase hex digits.
bool isHexIdentifier(const std::string& text, const std::string& prefix, std::size_t digits) {
  // The length is compared first, so skipping the prefix below stays in range. "1-" with 16 digits
  // must be exactly 18 characters long. An upper-case digit fails.
  if (text.size() != prefix.size() + digits || !text.starts_with(prefix)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
using indextest::ScratchFolder;

std::map<std::string, std::string> metaRows(SQLiteItemIndex& index) {
  std::map<std::string, std::string> rows;
  std::lock_guard guard(index.lock());
  index.writer().query("SELECT key, value FROM meta", {}, [&](const IndexRow& row) {
    rows[row.text(0)] = row.text(1);
    return true;
  });
  return rows;
}

struct RootRow {
  std::string itemID;
  std::string name;
  Bytes sortKey;
  std::int64_t mtime;
};

// A root is a row of `items` without a parent. This lists every such row, including those of roots
// that are no longer configured, which is what the tests on dropped roots count.
std::vector<RootRow> rootRows(SQLiteItemIndex& index) {
  std::vector<RootRow> rows;
  std::lock_guard guard(index.lock());
  index.writer().query("SELECT item_id, name, sort_key, mtime FROM items WHERE parent_rowid IS NULL ORDER BY rowid", {},
                       [&](const IndexRow& row) {
                         rows.push_back({row.text(0), row.text(1), row.blob(2), row.integer(3)});
                         return true;
                       });
  return rows;
}

TEST(SQLiteItemIndex, SeedsAFreshDatabaseOnceAndKeepsItAcrossOpens) {
  ScratchFolder folder;
  const auto database = SQLiteItemIndex::databaseURL(folder / "state/Agent");
  EXPECT_EQ(database, folder / "state/Agent/index.sqlite");
  const auto photos = folder.folder("Photos");

  // A reader count below one is raised to one, for zero and for negative numbers alike.
  EXPECT_EQ(configurationFor(database, {photos}, 0).readConnections, 1);
  EXPECT_EQ(configurationFor(database, {photos}, -3).readConnections, 1);

  // Lives outside the block so that the rows outlast the first index, which closes before the same
  // file is opened again.
  std::map<std::string, std::string> first;
  {
    SQLiteItemIndex index(configurationFor(database, {photos}));
    first = metaRows(index);
    EXPECT_EQ(first["schema_version"], "2");
    EXPECT_TRUE(isHexIdentifier(first["epoch"], "1-", 16)) << first["epoch"];
    EXPECT_EQ(first["high_water_seq"], "0");
    EXPECT_EQ(first["floor_seq"], "0");
    EXPECT_TRUE(isHexIdentifier(first["cursor_key"], "", 64));
    EXPECT_EQ(first["crawl_state"], "crawling");
    EXPECT_EQ(first["roots_version"], "1");
    EXPECT_EQ(index.epoch(), first["epoch"]);
    EXPECT_EQ(index.rootsVersion(), 1);
  }
  SQLiteItemIndex reopened(configurationFor(database, {photos}));
  // Comparing the whole map covers the epoch and the cursor key too; a second seeding would show
  // up here as new values.
  EXPECT_EQ(metaRows(reopened), first);
  EXPECT_EQ(rootRows(reopened).size(), 1u);
}

TEST(SQLiteItemIndex, RegistersRootsAndVersionsTheirSet) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto photos = folder.folder("Photos");
  const auto music = folder.folder("Music");
  const auto other = folder.folder("deeper/Music");

  {
    // A second spelling of the same folder is the same root and is dropped.
    SQLiteItemIndex index(configurationFor(database, {photos, folder.path() / "./Photos/", music, other}));
    // Four paths make three roots, and they keep the order in which they were given.
    ASSERT_EQ(index.roots().size(), 3u);
    EXPECT_EQ(index.roots()[0].path, photos.string());
    EXPECT_EQ(index.roots()[1].index, 1);
    EXPECT_EQ(index.roots()[1].displayName, "Music");
    EXPECT_EQ(index.roots()[2].displayName, "Music");  // equal display names both get a row
    EXPECT_EQ(rootRows(index).size(), 3u);
    EXPECT_EQ(index.rootsVersion(), 1);
    for (const auto& root : index.roots()) {
      EXPECT_TRUE(isHexIdentifier(root.rootID.rawValue(), "root-", 64));
      EXPECT_TRUE(isHexIdentifier(root.rootItemID.rawValue(), "item-", 64));
      // Compares addresses: the context handed out must be the very element of roots(), not a copy
      // of it.
      EXPECT_EQ(index.rootContext(root.rootID), &root);
      EXPECT_GT(root.rowID, 0);
    }
  }
  // Opens the shared database, reads the version and closes it again. Each call is measured
  // against the set the call before it stored, so the order of the checks below matters: 1, then 2
  // for the swap, 2 again, 3 for the dropped roots, 3 again.
  const auto versionAfter = [&](std::vector<std::filesystem::path> roots) {
    SQLiteItemIndex index(configurationFor(database, std::move(roots)));
    return index.rootsVersion();
  };
  EXPECT_EQ(versionAfter({photos, music, other}), 1);  // same roots: unchanged
  EXPECT_EQ(versionAfter({music, photos, other}), 2);  // order swapped
  EXPECT_EQ(versionAfter({music, photos, other}), 2);
  EXPECT_EQ(versionAfter({music}), 3);  // a root dropped; its row stays
  EXPECT_EQ(versionAfter({music}), 3);

  SQLiteItemIndex last(configurationFor(database, {music}));
  // Music alone is configured now, yet the rows of the two dropped roots are still there.
  EXPECT_EQ(rootRows(last).size(), 3u);
  EXPECT_EQ(metaRows(last)["roots_version"], "3");
}

TEST(SQLiteItemIndex, AStoredRootRowFollowsTheDisplayNameButKeepsItsSortKey) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto photos = folder.folder("Photos");
  std::string itemID;
  {
    SQLiteItemIndex index(configurationFor(database, {photos}));
    itemID = index.roots()[0].rootItemID.rawValue();
    std::lock_guard guard(index.lock());
    // Changes the stored name behind the index's back and leaves sort_key as it was. The next open
    // has to bring the name back.
    index.writer().run("UPDATE items SET name = 'Old name' WHERE item_id = ?", {itemID});
  }
  SQLiteItemIndex index(configurationFor(database, {photos}));
  const auto rows = rootRows(index);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Photos");
  // The UPDATE never touched the key, so the one made from "Photos" is still expected.
  EXPECT_EQ(rows[0].sortKey, V3SortKey::make("Photos", V3ItemKind::folder));

  struct stat info {};
  ASSERT_EQ(::lstat(photos.c_str(), &info), 0);
  // The row holds whole seconds, so the nanoseconds of the file time play no part.
  EXPECT_EQ(rows[0].mtime, info.st_mtim.tv_sec);
}

// Opening must not throw for a missing folder. The root falls back to device 0, which gives the
// volume key "dev0", to its configured path as the real path, and to a modification time of 0.
TEST(SQLiteItemIndex, ARootThatCannotBeExaminedStillGetsARow) {
  ScratchFolder folder;
  SQLiteItemIndex index(configurationFor(folder / "index.sqlite", {folder / "gone"}));
  const auto& root = index.roots().at(0);
  EXPECT_EQ(root.device, 0u);
  EXPECT_EQ(root.volumeUUID, std::nullopt);
  EXPECT_EQ(root.volumeKey, "dev0");
  EXPECT_EQ(root.realPath, root.path);
  EXPECT_EQ(rootRows(index).at(0).mtime, 0);
}

TEST(SQLiteItemIndex, UsesTheStoredCursorKeyOnlyWhenItIsUsable) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto photos = folder.folder("Photos");
  const ItemID folderID("item-folder");
  // Stores a key if one is given, makes a cursor with one index and opens it with the next. That
  // works only when both took the same key from the database, so a false result means the stored
  // key was not used. The calls share one database, so the run without a key must come first,
  // while the seeded key is still in place.
  const auto cursorAcrossRestart = [&](std::optional<std::string> storedKey) {
    if (storedKey) {
      SQLiteItemIndex index(configurationFor(database, {photos}));
      std::lock_guard guard(index.lock());
      index.writer().setMeta("cursor_key", *storedKey);
    }
    // The index that makes the cursor is gone when this lambda returns; the cursor alone is
    // carried over to the next one.
    const V3Cursor cursor = [&] {
      SQLiteItemIndex index(configurationFor(database, {photos}));
      return index.codec().make(V3CursorCodec::listScope(folderID), index.epoch(), Bytes{1, 2}, 7);
    }();
    SQLiteItemIndex index(configurationFor(database, {photos}));
    try {
      // 7 is the row number put into the cursor above, so a match shows that its contents came
      // back and not merely that it opened.
      return index.codec().open(cursor, V3CursorCodec::listScope(folderID), index.epoch()).rowID == 7;
    } catch (const V3Error&) {
      return false;
    }
  };
  EXPECT_TRUE(cursorAcrossRestart(std::nullopt));
  EXPECT_TRUE(cursorAcrossRestart(std::string(32, 'A')));  // 16 bytes, upper-case digits
  // Too short or not hex: a key for this process only, so earlier cursors no longer open.
  EXPECT_FALSE(cursorAcrossRestart(std::string(30, 'a')));
  // These 64 characters would be long enough, so it is the two that are not hex digits that rule
  // the key out. The 30 digits above make just 15 bytes, one fewer than the 16 accepted before.
  EXPECT_FALSE(cursorAcrossRestart(std::string(62, 'a') + "zz"));
}

TEST(SQLiteItemIndex, ReloadsItsCountersWhenAWriteFails) {
  ScratchFolder folder;
  SQLiteItemIndex index(configurationFor(folder / "index.sqlite", {folder.folder("Photos")}));
  const ItemID rootItem = index.roots()[0].rootItemID;
  // The record raises the counter to 1 inside the write, before the exception leaves it.
  // Afterwards the counter in memory, the stored one and the journal must all be back at nothing;
  // a counter left at 1 would disagree with the database.
  EXPECT_THROW(index.write([&] {
    index.writeRecord(V3ChangeOp::updated, rootItem, index.roots()[0].rowID, std::nullopt, std::nullopt);
    EXPECT_EQ(index.highWater(), 1);
    throw std::runtime_error("disk said no");
  }),
               std::runtime_error);
  EXPECT_EQ(index.highWater(), 0);
  EXPECT_EQ(metaRows(index)["high_water_seq"], "0");
  EXPECT_EQ(index.journalRecordCount(), 0);
}

TEST(SQLiteItemIndex, MintsItemIdentifiersAndReadsHex) {
  const std::string first = SQLiteItemIndex::newItemID().rawValue();
  const std::string second = SQLiteItemIndex::newItemID().rawValue();
  EXPECT_NE(first, second);
  EXPECT_TRUE(isHexIdentifier(first, "item-", 64)) << first;

  struct Case {
    const char* text;
    std::optional<Bytes> expected;
  };
  // Digits are read in chunks of two, and one bad character rejects the whole text. "abc" splits
  // into "ab" and "c", giving 0xAB and 0x0C; "00x" has a good first chunk but still yields
  // nothing.
  const Case cases[] = {
      {"", Bytes{}},
      {"0aFF", Bytes{0x0A, 0xFF}},
      {"abc", Bytes{0xAB, 0x0C}},  // a lone last digit is a chunk of its own
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"00x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SQLiteItemIndex::dataFromHex(c.text), c.expected) << c.text;
}

TEST(SQLiteItemIndex, TheSqliteShellReadsTheSeededDatabase) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  { SQLiteItemIndex index(configurationFor(database, {folder.folder("Photos")})); }

  const std::string outputPath = (folder / "shell.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to a file, so there is no pipe to drain while waiting for
  // it.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The spawn call takes pointers to mutable characters, so the arguments live in strings that
  // outlast it.
  std::string program = "sqlite3";
  std::string readOnly = "-readonly";
  std::string file = database.string();
  std::string tables = ".tables";
  std::string keys = "SELECT key FROM meta ORDER BY key;";
  std::string rootCount = "SELECT COUNT(*) FROM items WHERE parent_rowid IS NULL;";
  char* arguments[] = {program.data(), readOnly.data(),  file.data(), tables.data(),
                       keys.data(),    rootCount.data(), nullptr};
  pid_t child = 0;
  // Searches PATH for the program and returns an error number instead of setting errno.
  const int spawned = ::posix_spawnp(&child, "sqlite3", &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) GTEST_SKIP() << "the sqlite3 shell is not installed";
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has ended by now, so its output is complete. Where a failed exec shows up only in
  // the child, it exits with 127 and fails here instead of being skipped above.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(outputPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The output follows the order of the arguments: one line of table names with the shell's own
  // column padding, the eight meta keys sorted, then the count of the single root.
  const std::vector<std::string> expected = {
      "item_counts     items           journal         journal_totals  meta          ",
      "crawl_state", "cursor_key", "epoch", "floor_seq", "high_water_seq", "roots_signature", "roots_version",
      "schema_version", "1"};
  EXPECT_EQ(lines, expected);
}

}  // namespace sq_lite_item_index_test
}  // namespace kestrova
