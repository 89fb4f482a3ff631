/*
 * Runs IndexDatabase against real SQLite files, each test in a scratch folder of its own, so no
 * rows carry over between tests. A writer connection creates the file and its schema; a reader can
 * join only after that. The tests then follow stored values back out through meta reads, row
 * callbacks and plain counts, and check that transactions and statements recover from exceptions.
 * The last two cover the first crawl, where the order counts: begin unsynced, write, sync, then
 * clear the marker before closing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "IndexTestSupport.h"
#include "agent/index/IndexDatabase.h"
#include "agent/index/IndexReadState.h"

namespace kestrova {
namespace index_database_test {

using indextest::ScratchFolder;

// The table name is joined into the SQL because SQLite binds values, not names, so pass only
// literals. COUNT(*) yields one row even for an empty table, which is why value() can be taken
// without a check.
std::int64_t countRows(IndexDatabase& db, const char* table) {
  return db.first(std::string("SELECT COUNT(*) FROM ") + table, {}, [](const IndexRow& row) { return row.integer(0); })
      .value();
}

TEST(IndexDatabase, AReaderNeverCreatesTheFileAndFailsWithCode14) {
  ScratchFolder folder;
  const auto path = (folder / "index.sqlite").string();
  // A plain try block is used because the error code has to be examined: 14 is SQLITE_CANTOPEN.
  // FAIL() reports the case where the constructor returns normally.
  try {
    IndexDatabase reader(path, true);
    FAIL() << "a reader opened a missing file";
  } catch (const IndexDatabaseError& failure) {
    EXPECT_EQ(failure.code(), 14);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // The writer comes first because it creates the file the reader just failed to find. The journal
  // mode is asked through the reader, which shows that write-ahead logging belongs to the file and
  // not to one connection.
  IndexDatabase writer(path, false);
  IndexDatabase reader(path, true);
  EXPECT_EQ(reader.first("PRAGMA journal_mode", {}, [](const IndexRow& row) { return row.text(0); }), "wal");
  // Readers are query-only.
  EXPECT_THROW(reader.run("INSERT INTO meta(key, value) VALUES('x', 'y')"), IndexDatabaseError);
}

TEST(IndexDatabase, ReopeningTheWriterKeepsRowsAndSchema) {
  ScratchFolder folder;
  const auto path = (folder / "index.sqlite").string();
  {
    // The inner block closes this writer, so the rows below are read by a connection that had to
    // open the existing file.
    IndexDatabase writer(path, false);
    writer.setMeta("epoch", "1-abc");
    writer.run("INSERT INTO journal(seq, op, item_id, created_at) VALUES(1, 0, 'item-a', 0)");
  }
  IndexDatabase writer(path, false);
  EXPECT_EQ(writer.meta("epoch"), "1-abc");
  EXPECT_EQ(countRows(writer, "journal"), 1);
}

TEST(IndexDatabase, ReadsMetaValuesStrictly) {
  ScratchFolder folder;
  IndexDatabase db((folder / "index.sqlite").string(), false);
  db.setMeta("empty", "");
  EXPECT_EQ(db.meta("missing"), std::nullopt);
  // An empty text is a value: it must come back as "" and not as the nullopt of a missing key.
  EXPECT_EQ(db.meta("empty"), std::optional<std::string>(""));
  db.setMeta("empty", "replaced");  // an upsert, not a second row
  EXPECT_EQ(db.meta("empty"), "replaced");

  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The whole text must be a number in range. 9223372036854775808 is one above INT64_MAX and gives
  // nullopt instead of wrapping, while both limits themselves are accepted, as are a sign and
  // leading zeros.
  const Case cases[] = {
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"-5", -5},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    db.setMeta("number", c.text);
    EXPECT_EQ(db.metaInt("number"), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(db.metaInt("missing"), std::nullopt);

  // A read state takes the defaults for missing or unreadable counters.
  EXPECT_EQ(IndexReadState::read(db), (IndexReadState{"", 0, 0, 1}));
  db.setMeta("epoch", "1-00ff");
  db.setMeta("high_water_seq", "12");
  db.setMeta("floor_seq", "3");
  // "two" is no number, so the roots version alone falls back to 1; 12 and 3 are still taken from
  // their own keys.
  db.setMeta("roots_version", "two");
  EXPECT_EQ(IndexReadState::read(db), (IndexReadState{"1-00ff", 12, 3, 1}));
}

TEST(IndexDatabase, NestedTransactionsShareOneOutcome) {
  ScratchFolder folder;
  IndexDatabase db((folder / "index.sqlite").string(), false);

  // An inner failure that the outer body catches undoes nothing: the outer work commits.
  db.transaction([&] {
    db.setMeta("outer", "1");
    EXPECT_EQ(db.transactionDepth(), 1);
    try {
      // The inner call opens no savepoint of its own: it only raises the depth to 2. That is why
      // "inner" is still stored after its body threw.
      db.transaction([&] {
        EXPECT_EQ(db.transactionDepth(), 2);
        db.setMeta("inner", "1");
        throw std::runtime_error("inner failure");
      });
    } catch (const std::runtime_error&) {
    }
    // The depth must drop even when the body leaves by an exception, or the outer call would no
    // longer know that it is the one to commit.
    EXPECT_EQ(db.transactionDepth(), 1);
  });
  EXPECT_EQ(db.transactionDepth(), 0);
  EXPECT_EQ(db.meta("outer"), "1");
  EXPECT_EQ(db.meta("inner"), "1");

  // An uncaught inner failure rolls back everything since BEGIN IMMEDIATE.
  EXPECT_THROW(db.transaction([&] {
    // This write succeeds and is then undone with the failing insert, so "outer" reads "1" again
    // afterwards.
    db.setMeta("outer", "2");
    db.transaction([&] { db.run("INSERT INTO journal(seq) VALUES(1)"); });  // NOT NULL columns missing
  }),
               IndexDatabaseError);
  EXPECT_EQ(db.transactionDepth(), 0);
  EXPECT_EQ(db.meta("outer"), "1");

  const int answer = db.transaction([&] { return 42; });
  EXPECT_EQ(answer, 42);
}

TEST(IndexDatabase, QueryStopsWhenAskedAndTheStatementStaysUsable) {
  ScratchFolder folder;
  IndexDatabase db((folder / "index.sqlite").string(), false);
  for (std::int64_t seq = 1; seq <= 5; ++seq) {
    // Row 1 gets an empty blob and the others NULL. SQLite's length() gives 0 for the first and
    // NULL for the second, which the last check relies on.
    db.run("INSERT INTO journal(seq, op, item_id, record, created_at) VALUES(?, 0, 'item-a', ?, 0)",
           {seq, seq == 1 ? IndexValue(Bytes{}) : IndexValue(nullptr)});
  }
  const char* sql = "SELECT seq FROM journal WHERE seq > ? ORDER BY seq";
  std::vector<std::int64_t> seen;
  db.query(sql, {0}, [&](const IndexRow& row) {
    seen.push_back(row.integer(0));
    // False ends the query: after seq 2 the size is 2, so rows 3 to 5 are not delivered.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

  seen.clear();
  // The same SQL text again, with 3 bound this time. Rows 4 and 5 show that neither the old
  // position nor the old value survives an early stop.
  db.query(sql, {3}, [&](const IndexRow& row) {
    seen.push_back(row.integer(0));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{4, 5}));

  // An exception from the row body passes through to the caller, and the two reads after it must
  // still work with the same text.
  EXPECT_THROW(db.query(sql, {0}, [](const IndexRow&) -> bool { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_EQ(db.first(sql, {4}, [](const IndexRow& row) { return row.integer(0); }), 5);
  EXPECT_EQ(db.first(sql, {5}, [](const IndexRow& row) { return row.integer(0); }), std::nullopt);

  // The empty record went in as a zero-length blob.
  EXPECT_EQ(db.first("SELECT length(record) FROM journal WHERE seq = 1", {},
                     [](const IndexRow& row) { return row.optionalInteger(0); }),
            std::optional<std::int64_t>(0));
}

// What the sqlite3 command prints, stderr included, for `sql` run on `path` in a process of its own.
std::string sqliteCommandOutput(const std::string& path, const std::string& sql) {
  // Both arguments stand in single quotes for the shell, so neither may contain one. The lock
  // message goes to stderr, hence the redirection.
  const std::string command = "sqlite3 '" + path + "' '" + sql + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[256];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

TEST(IndexDatabase, TheFileStaysLockedToThisProcessAfterTheFirstCrawlIsSynced) {
  ScratchFolder folder;
  const auto path = (folder / "index.sqlite").string();
  IndexDatabase writer(path, false);
  ASSERT_TRUE(writer.beginUnsyncedFirstCrawl());
  writer.run("INSERT INTO journal(seq, op, item_id, created_at) VALUES(1, 0, 'item-a', 0)");
  writer.syncFirstCrawl();
  writer.run("INSERT INTO journal(seq, op, item_id, created_at) VALUES(2, 0, 'item-b', 0)");

  // BEGIN IMMEDIATE asks for the write lock at once. The writer has no transaction open here, so
  // the refusal comes from a lock it keeps between transactions. The sqlite3 command must be
  // installed, or the expected message is absent.
  EXPECT_NE(sqliteCommandOutput(path, "BEGIN IMMEDIATE; ROLLBACK;").find("database is locked"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_EQ(countRows(writer, "journal"), 2);
}

// Closing the last connection folds the log into the file, except during the first crawl, whose
// half-built file the next writer discards anyway (the fold of a large crawl's log held up a stop).
TEST(IndexDatabase, TheLastCloseFoldsTheLogUnlessTheFirstCrawlIsUnfinished) {
  struct Case {
    const char* name;
    bool crawlFinished;
    bool logLeft;
    std::int64_t rowsAfterReopening;
  };
  for (const Case& test : {Case{"finished", true, false, 1}, Case{"unfinished", false, true, 0}}) {
    SCOPED_TRACE(test.name);
    ScratchFolder folder;
    const auto path = (folder / "index.sqlite").string();
    {
      IndexDatabase writer(path, false);
      ASSERT_TRUE(writer.beginUnsyncedFirstCrawl());
      writer.run("INSERT INTO journal(seq, op, item_id, created_at) VALUES(1, 0, 'item-a', 0)");
      // Syncing alone does not finish the crawl; the marker must be cleared too, in a transaction
      // that commits before the writer closes.
      if (test.crawlFinished) {
        writer.syncFirstCrawl();
        writer.transaction([&] { writer.clearFirstCrawlMarker(); });
      }
    }
    // Measured before reopening, since a new writer brings a log of its own. The error code
    // overload reports an absent log without throwing, and an absent or empty log both count as
    // folded.
    std::error_code error;
    const auto logSize = std::filesystem::file_size(path + "-wal", error);
    EXPECT_EQ(!error && logSize > 0, test.logLeft);
    IndexDatabase reopened(path, false);
    EXPECT_EQ(countRows(reopened, "journal"), test.rowsAfterReopening);
  }
}

}  // namespace index_database_test
}  // namespace kestrova
