/*
 * Runs the SQLite connection wrapper against real databases, mostly in memory, and checks its
 * transactions, error codes, argument binding, statement reuse, meta values and schema version
 * check. Two helpers carry most of the tests: one turns the rows of a query into strings, the
 * other turns a thrown ProviderStoreError into a value that can be compared. The expected codes
 * are SQLite's own result codes. After a failure the tests usually use the same connection again,
 * because an error must not leave a transaction, a lock or a half-read statement behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <stdexcept>

#include "phone/store/ProviderSQLiteConnection.h"
#include "phone/store/ProviderStoreTestSupport.h"
#include "platform/sqlite/SQLiteError.h"

namespace kestrova {
namespace provider_sq_lite_connection_test {

using MetaKey = ProviderStoreSchema::MetaKey;
using testing::RawStore;
using testing::StoreFile;

// Collects the first column only. SQL NULL becomes the word NULL, so a stored text of that
// spelling would look the same.
std::vector<std::string> texts(ProviderSQLiteConnection& connection, const std::string& sql) {
  std::vector<std::string> values;
  connection.query(sql, {}, [&](const ProviderSQLRow& row) {
    values.push_back(row.isNull(0) ? "NULL" : row.text(0));
  });
  return values;
}

// Any other exception type passes through and fails the test by itself. If nothing is thrown, the
// failure is recorded and a placeholder with code 0 is returned, so the caller's own comparisons
// still run.
ProviderStoreError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProviderStoreError& error) {
    return error;
  }
  ADD_FAILURE() << "no ProviderStoreError";
  return ProviderStoreError::sqlite(0, "none");
}

struct ScratchConnection : ::testing::Test {
  // An in-memory database lives and dies with its connection, so each test starts with an empty
  // table t.
  ProviderSQLiteConnection connection{":memory:"};
  void SetUp() override { connection.exec("CREATE TABLE t(x TEXT)"); }
  std::vector<std::string> rows() { return texts(connection, "SELECT x FROM t ORDER BY rowid"); }
};

// A savepoint exists exactly while its level is open; ROLLBACK TO names it without closing it.
bool savepointOpen(ProviderSQLiteConnection& connection, const std::string& name) {
  try {
    // The probe has a side effect: it undoes whatever was written since that savepoint. Use it
    // only in bodies that have nothing to lose.
    connection.exec("ROLLBACK TO " + name);
    return true;
  } catch (const ProviderStoreError&) {
    return false;
  }
}

TEST_F(ScratchConnection, NestedLevelsAreNumberedSavepointsThatTheNextLevelReuses) {
  // Rolling back to a savepoint cancels those inside it, so each level probes only its own name
  // and the next one.
  std::vector<std::vector<bool>> seen;
  const auto look = [&](int level) {
    seen.push_back({savepointOpen(connection, "sp" + std::to_string(level)),
                    savepointOpen(connection, "sp" + std::to_string(level + 1))});
  };
  connection.transaction([&] {
    EXPECT_EQ(connection.transactionDepth(), 1);
    // The outermost level is a plain transaction without a savepoint, so savepoint numbers run one
    // behind the depth: depth 2 holds sp1 and depth 3 holds sp2.
    EXPECT_FALSE(savepointOpen(connection, "sp1"));
    connection.transaction([&] {
      look(1);
      connection.transaction([&] {
        EXPECT_EQ(connection.transactionDepth(), 3);
        look(2);
      });
      connection.transaction([&] { look(2); });
      look(1);
    });
    connection.transaction([&] { look(1); });
  });
  EXPECT_EQ(connection.transactionDepth(), 0);
  // look runs five times, for levels 1, 2, 2, 1 and 1, and each time finds its own savepoint open
  // and the next one not. The second visit to level 2 shows that the name sp2 was free again.
  const std::vector<std::vector<bool>> expected(5, {true, false});
  EXPECT_EQ(seen, expected);
}

TEST_F(ScratchConnection, ANestedThrowUndoesOnlyItsOwnLevel) {
  connection.transaction([&] {
    connection.run("INSERT INTO t VALUES(?)", {"outer-before"});
    EXPECT_THROW(connection.transaction([&] {
      connection.run("INSERT INTO t VALUES(?)", {"inner"});
      // This level ends normally, yet its row must vanish too: closing a nested level only hands
      // its work to the level around it, which then fails.
      connection.transaction([&] { connection.run("INSERT INTO t VALUES(?)", {"innermost"}); });
      throw std::runtime_error("inner fails");
    }),
                 std::runtime_error);
    // The failed level has been closed, and the outer transaction is still open and can be written
    // to.
    EXPECT_EQ(connection.transactionDepth(), 1);
    connection.run("INSERT INTO t VALUES(?)", {"outer-after"});
  });
  EXPECT_EQ(rows(), (std::vector<std::string>{"outer-before", "outer-after"}));

  // Let through, the same error undoes the outer level as well.
  EXPECT_THROW(connection.transaction([&] {
    connection.run("INSERT INTO t VALUES(?)", {"lost"});
    connection.transaction([&] { throw std::runtime_error("passes"); });
  }),
               std::runtime_error);
  EXPECT_EQ(connection.transactionDepth(), 0);
  EXPECT_EQ(rows(), (std::vector<std::string>{"outer-before", "outer-after"}));
}

TEST_F(ScratchConnection, AFailedCommitRollsBackAndLeavesNoTransactionOpen) {
  // A deferred foreign key is only checked at COMMIT.
  connection.exec("PRAGMA foreign_keys=ON");
  // The parent table stays empty, so the child row with 42 breaks the foreign key. Both inserts
  // succeed, and the error appears only when the outermost level commits.
  connection.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)");
  connection.exec("CREATE TABLE child(parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  const auto error = errorOf([&] {
    connection.transaction([&] {
      connection.run("INSERT INTO t VALUES(?)", {"kept only if committed"});
      connection.run("INSERT INTO child VALUES(?)", {42});
    });
  });
  EXPECT_EQ(error.code(), 19);  // constraint
  EXPECT_EQ(connection.transactionDepth(), 0);
  EXPECT_TRUE(rows().empty());
  // SQLite keeps a transaction open when its COMMIT fails on a deferred key, so the wrapper has to
  // roll back itself. Without that, this second BEGIN would be refused.
  connection.transaction([&] { connection.run("INSERT INTO t VALUES(?)", {"next"}); });
  EXPECT_EQ(rows(), (std::vector<std::string>{"next"}));
}

TEST(ProviderSQLiteConnection, ImmediateTransactionFailsBusyAfterTheTimeOutWithoutRunningTheBody) {
  StoreFile file;
  // SQLite creates a database file but not the folders above it.
  std::filesystem::create_directories(file.path.parent_path());
  ProviderSQLiteConnection connection(file.path.string());
  connection.exec("PRAGMA journal_mode=WAL");
  connection.exec("CREATE TABLE t(x)");
  RawStore other = file.raw();
  // Takes the write lock without writing anything. In WAL mode readers are not blocked by it, so a
  // deferred BEGIN would succeed and the body would run; failing before the body shows that the
  // wrapper asks for the write lock at the start.
  other.exec("BEGIN IMMEDIATE");

  bool ran = false;
  const auto started = std::chrono::steady_clock::now();
  const auto error = errorOf([&] { connection.transaction([&] { ran = true; }); });
  const auto waited = std::chrono::steady_clock::now() - started;
  // 5 is SQLITE_BUSY.
  EXPECT_EQ(error.code(), 5);
  EXPECT_FALSE(ran);
  EXPECT_EQ(connection.transactionDepth(), 0);
  // The busy handler waited instead of failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));

  other.exec("ROLLBACK");
  connection.transaction([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ProviderSQLiteConnection, AClosedConnectionFailsAsMisuseAndClosesAgainQuietly) {
  ProviderSQLiteConnection connection(":memory:");
  connection.exec(ProviderStoreSchema::createStatements[6]);  // meta
  connection.run("INSERT INTO meta VALUES('k', 'v')");
  connection.close();
  // 21 is SQLITE_MISUSE. Whole errors are compared, so every entry point tried below has to report
  // the same error after close.
  const auto closed = ProviderStoreError::sqlite(21, "closed");
  EXPECT_EQ(errorOf([&] { connection.meta(MetaKey::fpSeq); }), closed);
  EXPECT_EQ(errorOf([&] { connection.exec("SELECT 1"); }), closed);
  EXPECT_EQ(errorOf([&] { connection.run("SELECT 2"); }), closed);
  bool ran = false;
  EXPECT_EQ(errorOf([&] { connection.transaction([&] { ran = true; }); }), closed);
  EXPECT_FALSE(ran);
  // The INSERT before the close changed one row, but a closed connection reports 0 instead of that
  // count.
  EXPECT_EQ(connection.changes(), 0);
  connection.close();
  EXPECT_FALSE(connection.isOpen());
}

TEST(ProviderSQLiteConnection, AFailedOpenCarriesSQLitesCode) {
  StoreFile file;
  // The folder named missing is never created, so the constructor itself throws and no connection
  // object comes to exist.
  const auto error = errorOf([&] { ProviderSQLiteConnection((file.folder / "missing" / "store.sqlite").string()); });
  EXPECT_EQ(error.code(), 14);  // cannot open
}

TEST_F(ScratchConnection, BindingFollowsTheArgumentList) {
  connection.exec("CREATE TABLE v(a, b)");
  // A placeholder without an argument stays unbound, which SQLite treats as NULL. Too few
  // arguments are therefore accepted, unlike too many.
  connection.run("INSERT INTO v VALUES(?, ?)", {"only a"});
  connection.run("INSERT INTO v VALUES(?, ?)", {Bytes{}, nullptr});
  EXPECT_EQ(texts(connection, "SELECT typeof(b) FROM v WHERE a = 'only a'"), std::vector<std::string>{"null"});
  // An empty blob is a zero-length blob, not NULL.
  EXPECT_EQ(texts(connection, "SELECT typeof(a) FROM v WHERE rowid = 2"), std::vector<std::string>{"blob"});

  const auto tooMany = errorOf([&] { connection.run("INSERT INTO v VALUES(?, ?)", {1, 2, 3}); });
  // 25 is SQLITE_RANGE, raised while binding the third value. The statement never ran, so the
  // table still has two rows.
  EXPECT_EQ(tooMany.code(), 25);
  EXPECT_EQ(texts(connection, "SELECT COUNT(*) FROM v"), std::vector<std::string>{"2"});
}

TEST_F(ScratchConnection, ACachedStatementKeepsNoBindingOrReadBetweenUses) {
  std::vector<std::string> seen;
  // The SQL text is the same in both calls, so the second can meet the cached statement of the
  // first. With no argument given, a binding left over would show up as "first" again.
  const auto echo = [&](std::initializer_list<SQLiteValue> arguments) {
    connection.query("SELECT ?", arguments, [&](const ProviderSQLRow& row) {
      seen.push_back(row.isNull(0) ? "NULL" : row.text(0));
    });
  };
  echo({"first"});
  echo({});
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "NULL"}));

  // A failed step and a throwing row callback both leave the statement ready for the next use.
  connection.exec("CREATE TABLE k(id INTEGER PRIMARY KEY)");
  connection.run("INSERT INTO k VALUES(?)", {1});
  EXPECT_EQ(errorOf([&] { connection.run("INSERT INTO k VALUES(?)", {1}); }).code(), 19);
  connection.run("INSERT INTO k VALUES(?)", {2});
  // Two rows match and the callback throws on the first, which leaves the read unfinished unless
  // the wrapper resets the statement.
  EXPECT_THROW(connection.query("SELECT id FROM k ORDER BY id", {},
                                [](const ProviderSQLRow&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  // An open read would keep the exclusive lock of a DROP away.
  EXPECT_NO_THROW(connection.exec("DROP TABLE k"));
}

TEST(ProviderSQLiteConnection, MetaReadsAbsentForAMissingRowAndForNull) {
  ProviderSQLiteConnection connection(":memory:");
  connection.exec(ProviderStoreSchema::createStatements[6]);
  connection.setMeta(MetaKey::importState, "imported");
  EXPECT_EQ(connection.meta(MetaKey::importState), "imported");
  // Setting nullopt deletes the row rather than storing NULL, as the count of 0 below shows.
  connection.setMeta(MetaKey::importState, std::nullopt);
  EXPECT_EQ(connection.meta(MetaKey::importState), std::nullopt);
  EXPECT_EQ(texts(connection, "SELECT COUNT(*) FROM meta"), std::vector<std::string>{"0"});
  // Plants the NULL with plain SQL, because setMeta would not leave such a row.
  connection.run("INSERT INTO meta VALUES(?, NULL)", {"roots"});
  EXPECT_EQ(connection.meta(MetaKey::roots), std::nullopt);
}

TEST(ProviderSQLiteConnection, PrepareSchemaSeedsANewStoreAndChecksAStoredVersion) {
  ProviderSQLiteConnection fresh(":memory:");
  // The second argument seeds both the sequence and its floor, and it counts only when the store
  // is new.
  fresh.prepareSchema({}, 57);
  EXPECT_EQ(fresh.meta(MetaKey::schemaVersion), "1");
  EXPECT_EQ(fresh.meta(MetaKey::fpSeq), "57");
  EXPECT_EQ(fresh.meta(MetaKey::fpFloor), "57");
  fresh.prepareSchema({}, 3);  // an existing store keeps its values
  EXPECT_EQ(fresh.meta(MetaKey::fpSeq), "57");

  // The stored text must parse completely as a 64-bit integer. A number other than 1 is reported
  // as itself, so "2" gives 2; text that does not parse gives -1, as do a leading space, a
  // fraction and a 20-digit number that overflows.
  const struct {
    const char* stored;
    std::optional<std::int64_t> mismatch;
  } cases[] = {
      {"1", std::nullopt}, {"+1", std::nullopt}, {"2", 2}, {"-7", -7}, {"abc", -1},
      {"", -1},            {" 1", -1},           {"1.0", -1}, {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    ProviderSQLiteConnection connection(":memory:");
    connection.exec(ProviderStoreSchema::createStatements[6]);
    connection.run("INSERT INTO meta VALUES('schema_version', ?)", {c.stored});
    if (!c.mismatch) {
      EXPECT_NO_THROW(connection.prepareSchema({}, 0)) << c.stored;
      // A store that already has a version is not seeded, even if its sequence is absent.
      EXPECT_EQ(connection.meta(MetaKey::fpSeq), std::nullopt) << c.stored;
      continue;
    }
    EXPECT_EQ(errorOf([&] { connection.prepareSchema({}, 0); }), ProviderStoreError::schemaMismatch(*c.mismatch))
        << c.stored;
    // The creates of the refused call were rolled back.
    EXPECT_EQ(texts(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'items'"),
              std::vector<std::string>{"0"})
        << c.stored;
  }
}

}  // namespace provider_sq_lite_connection_test
}  // namespace kestrova
