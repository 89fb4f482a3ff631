/*
 * The SQLite wrapper classes run against real database files, with SQL results as the evidence. A
 * connection prepares statements; a statement is bound, stepped and read through its row, and has
 * to be reset before it runs again. Failures surface as `SQLiteError` with SQLite's code and
 * message, and transactions and savepoints undo their work unless finished before their scope
 * ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteError.h"
#include "platform/sqlite/SQLiteSavepoint.h"
#include "platform/sqlite/SQLiteTransaction.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace sq_lite_layer_test {

// The framework builds a new fixture for each test, so tests share neither folder nor database.
class SQLiteLayer : public ::testing::Test {
 protected:
  std::string file(const char* name) const { return (folder_ / name).string(); }

  SQLiteConnection openScratch() {
    SQLiteConnection connection(file("scratch.sqlite"), SQLiteConnection::readWrite | SQLiteConnection::create);
    // `id` is an alias of SQLite's rowid, which lets the tests predict `lastInsertRowID`; the
    // UNIQUE on `a` provides a constraint to violate.
    connection.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT UNIQUE, b BLOB, n INTEGER)");
    return connection;
  }

  static std::int64_t count(SQLiteConnection& connection) {
    auto statement = connection.prepare("SELECT COUNT(*) FROM t");
    // An aggregate without GROUP BY gives exactly one row, even for an empty table, so the result
    // of the step needs no check.
    statement.step();
    return statement.row().integer(0);
  }

  testing::TemporaryFolder folder_;
};

TEST_F(SQLiteLayer, ReportsFailuresWithSQLiteCodeAndMessage) {
  try {
    SQLiteConnection missing(file("missing.sqlite"), SQLiteConnection::readWrite);
    FAIL() << "opened a missing file without create";
  } catch (const SQLiteError& failure) {
    // 14 is SQLite's code for a database file it cannot open. Without the create flag the file
    // must not appear either, as the check after the block confirms.
    EXPECT_EQ(failure.code(), 14);
    EXPECT_EQ(failure.description(), "sqlite 14: " + failure.message());
  }
  EXPECT_FALSE(std::filesystem::exists(file("missing.sqlite")));

  SQLiteConnection connection = openScratch();
  try {
    connection.execute("SELECT * FROM nowhere");
    FAIL();
  } catch (const SQLiteError& failure) {
    EXPECT_EQ(failure.code(), 1);
    EXPECT_EQ(failure.message(), "no such table: nowhere");
    EXPECT_STREQ(failure.what(), "sqlite 1: no such table: nowhere");
  }
  EXPECT_THROW(connection.prepare("SELEKT 1"), SQLiteError);
  // SQLite compiles text holding only a comment without an error but yields no statement, so the
  // wrapper has to raise this failure itself.
  EXPECT_THROW(connection.prepare("  -- nothing to run"), SQLiteError);

  auto insert = connection.prepare("INSERT INTO t(a) VALUES(?)");
  insert.bind(1, "x");
  EXPECT_FALSE(insert.step());
  // A reset keeps the bound values, so the next step inserts "x" a second time without a new bind.
  insert.reset();
  try {
    insert.step();  // same value again: the UNIQUE constraint refuses it
    FAIL();
  } catch (const SQLiteError& failure) {
    // 19 is the primary constraint code; the extended code for a UNIQUE violation would be 2067.
    EXPECT_EQ(failure.code(), 19);
    EXPECT_EQ(failure.message(), "UNIQUE constraint failed: t.a");
  }
  // After a failed step the statement runs again once reset.
  insert.reset();
  insert.bind(1, "y");
  EXPECT_FALSE(insert.step());
  EXPECT_EQ(count(connection), 2);
  // The refused insert used up no row id: "x" has 1 and "y" has 2.
  EXPECT_EQ(connection.lastInsertRowID(), 2);
}

TEST_F(SQLiteLayer, BindsAndReadsEmptyValuesApartFromNull) {
  SQLiteConnection connection = openScratch();
  auto insert = connection.prepare("INSERT INTO t(id, a, b, n) VALUES(?, ?, ?, ?)");
  const auto add = [&](std::int64_t id, SQLiteValue a, SQLiteValue b, SQLiteValue n) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes first; on a fresh statement it does nothing.
    insert.reset();
    insert.bindAll({id, std::move(a), std::move(b), std::move(n)});
    insert.step();
  };
  add(1, std::string(), Bytes{}, 0);
  add(2, nullptr, nullptr, nullptr);
  add(3, "text", Bytes{0x00, 0xFF}, -7);

  auto select = connection.prepare("SELECT a, b, n, typeof(b), length(b) FROM t ORDER BY id");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.row().optionalText(0), std::optional<std::string>(""));
  EXPECT_EQ(select.row().optionalBlob(1), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(select.row().text(3), "blob");  // an empty buffer is a zero-length blob, not NULL
  EXPECT_EQ(select.row().integer(4), 0);
  EXPECT_EQ(select.row().optionalInteger(2), std::optional<std::int64_t>(0));

  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.row().optionalText(0), std::nullopt);
  // The plain readers turn NULL into an empty value; only the optional ones tell the two apart.
  EXPECT_EQ(select.row().text(0), "");
  EXPECT_EQ(select.row().optionalBlob(1), std::nullopt);
  EXPECT_EQ(select.row().blob(1), Bytes{});
  EXPECT_EQ(select.row().optionalInteger(2), std::nullopt);

  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.row().text(0), "text");
  EXPECT_EQ(select.row().blob(1), (Bytes{0x00, 0xFF}));
  EXPECT_EQ(select.row().integer(2), -7);
  EXPECT_FALSE(select.step());
}

TEST_F(SQLiteLayer, TransactionsAndSavepointsUndoWhatTheirScopeDidNotFinish) {
  SQLiteConnection connection = openScratch();
  {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::immediate);
    connection.execute("INSERT INTO t(a) VALUES('kept')");
    {
      SQLiteSavepoint inner(connection, "inner_step");
      connection.execute("INSERT INTO t(a) VALUES('undone')");
    }  // not released: rolled back to the savepoint
    {
      // The name is free again because the earlier savepoint ended with its block.
      SQLiteSavepoint inner(connection, "inner_step");
      connection.execute("INSERT INTO t(a) VALUES('released')");
      // Releasing only merges the row into the surrounding transaction; it is the commit below
      // that makes it permanent.
      inner.release();
    }
    transaction.commit();
  }
  // 'kept' and 'released' remain, and 'undone' is gone.
  EXPECT_EQ(count(connection), 2);
  EXPECT_TRUE(connection.isAutocommit());

  try {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::deferred);
    connection.execute("INSERT INTO t(a) VALUES('lost')");
    EXPECT_FALSE(connection.isAutocommit());
    // The exception leaves the block without a commit, so the transaction's destructor rolls back
    // 'lost' and the connection returns to autocommit.
    throw std::runtime_error("leaving early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(connection), 2);
  EXPECT_TRUE(connection.isAutocommit());
}

}  // namespace sq_lite_layer_test
}  // namespace kestrova
