#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process/CommandRunner.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteError.h"
#include "support/ImmutableFiles.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace sq_lite_sharing_test {

constexpr int readWriteCreate = SQLiteConnection::readWrite | SQLiteConnection::create;

std::int64_t rowCount(SQLiteConnection& connection) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM t");
  statement.step();
  return statement.row().integer(0);
}

TEST(SQLiteSharing, ConnectionsOfThisProcessShareTheFileAndNoOtherProcessGetsIt) {
  testing::TemporaryFolder folder;
  const std::string file = (folder / "kept.sqlite").string();
  std::optional<SQLiteConnection> writer(std::in_place, file, readWriteCreate,
                                         SQLiteConnection::Sharing::thisProcessOnly);
  writer->execute("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1)");

  // A reader in a transaction of its own keeps its snapshot while the writer goes on.
  std::optional<SQLiteConnection> reader(std::in_place, file, SQLiteConnection::readWrite,
                                         SQLiteConnection::Sharing::thisProcessOnly);
  reader->execute("BEGIN");
  EXPECT_EQ(rowCount(*reader), 1);
  writer->execute("INSERT INTO t VALUES(2)");
  EXPECT_EQ(rowCount(*reader), 1);
  reader->execute("COMMIT");
  EXPECT_EQ(rowCount(*reader), 2);
  EXPECT_FALSE(std::filesystem::exists(file + "-shm"));

  // Another process: SQLite's own shell.
  SpawnCommandRunner runner;
  const Command count{{"sqlite3", file, "SELECT COUNT(*) FROM t;"}};
  CommandResult locked;
  try {
    locked = runner.run(count);
  } catch (const CommandError&) {
    GTEST_SKIP() << "the sqlite3 shell is not installed";
  }
  EXPECT_FALSE(locked.succeeded());
  EXPECT_NE(locked.standardError.find("database is locked"), std::string::npos) << locked.standardError;

  // The last connection of this process lets go of the file.
  reader.reset();
  writer.reset();
  const CommandResult afterwards = runner.run(count);
  EXPECT_EQ(afterwards.standardOutput, "2\n") << afterwards.standardError;
}

// A folder that stops taking writes while the database is open: the next write is an error of
// the call. Through SQLite's default layer the same write is a SIGBUS, on the WAL index's shared
// mapping. In a child, so that a signal ends only the child.
TEST(SQLiteSharing, AWriteIntoAFolderThatTurnedImmutableFailsInsteadOfRaisingASignal) {
  testing::TemporaryFolder home;
  const auto folder = home.folder("state");
  const std::string file = (folder / "kept.sqlite").string();
  std::optional<SQLiteConnection> connection;
  std::string problem;
  const auto status = testing::waitStatusOfChildAcrossFreeze(
      folder,
      [&] {
        connection.emplace(file, readWriteCreate, SQLiteConnection::Sharing::thisProcessOnly);
        connection->execute("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1)");
      },
      [&] {
        try {
          connection->execute("INSERT INTO t VALUES(2)");
          return 1;  // the write went through after all
        } catch (const SQLiteError&) {
          return rowCount(*connection) == 1 ? 0 : 2;
        }
      },
      problem);
  if (!status) GTEST_SKIP() << problem;
  ASSERT_FALSE(WIFSIGNALED(*status)) << "signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "(a sanitizer reports a SIGBUS and exits with 1)";
}

}  // namespace sq_lite_sharing_test
}  // namespace kestrova
