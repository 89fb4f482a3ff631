/*
 * Shared helpers for the tests of the SQLite provider store. Record builders make items with fixed
 * defaults, store puts them through the index in one transaction, and idsOf reduces results to
 * plain IDs for comparison. StoreFile owns a temporary folder and opens the same database path
 * either as an index or as a RawStore, which lets a test change rows behind the index's back. The
 * shell function looks at a file through the separate sqlite3 program, so the result does not
 * depend on the store's own code.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3ItemRecord.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "support/TemporaryFolder.h"

// POSIX leaves it to the program to declare this variable; it is handed on so that the child gets
// the same environment.
extern char** environ;

namespace kestrova::testing {

// The records belong to root-1 and have generation 1. A file is 10 bytes long and the other kinds
// 0, so tests that depend on other values have to set them afterwards.
inline V3ItemRecord itemRecord(const std::string& id, std::optional<std::string> parent, const std::string& name,
                               V3ItemKind kind, std::int64_t seq) {
  return V3ItemRecord{
      .itemID = ItemID(id),
      .parentID = parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt,
      .rootID = RootID("root-1"),
      .name = name,
      .kind = kind,
      .size = kind == V3ItemKind::file ? 10 : 0,
      .modifiedAt = 1'700'000'000,
      .generation = 1,
      .seq = seq,
  };
}

inline V3ItemRecord fileRecord(const std::string& id, const std::string& parent, const std::string& name,
                               std::int64_t seq = 1) {
  return itemRecord(id, parent, name, V3ItemKind::file, seq);
}

inline V3ItemRecord folderRecord(const std::string& id, std::optional<std::string> parent, const std::string& name,
                                 std::int64_t seq = 1) {
  return itemRecord(id, std::move(parent), name, V3ItemKind::folder, seq);
}

// Keeps the order of the input, so a comparison checks the sorting of a result as well as its
// content.
inline std::vector<std::string> idsOf(const std::vector<ProviderLocalItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.record.itemID.rawValue());
  return ids;
}

inline std::vector<std::string> idsOf(const std::vector<ProviderFPChange>& changes) {
  std::vector<std::string> ids;
  for (const auto& change : changes) ids.push_back(change.itemID.rawValue());
  return ids;
}

// Stores records through the index's own acceptance path, in one transaction.
inline std::vector<ProviderFPChange> store(SQLiteProviderLocalIndex& index, const std::vector<V3ItemRecord>& records) {
  return index.write([&] {
    std::vector<ProviderFPChange> changes;
    for (const auto& record : records) {
      // A record that is not accepted adds nothing, so the returned list can be shorter than the
      // list of records.
      if (auto change = index.upsertIfAccepted(record)) changes.push_back(*change);
    }
    return changes;
  });
}

// A second, plain connection to a store file: how another process, or a damaged file, looks to
// the index.
class RawStore {
 public:
  explicit RawStore(const std::filesystem::path& file)
      : connection_(file.string(), SQLiteConnection::readWrite | SQLiteConnection::create) {}

  void exec(const std::string& sql) { connection_.execute(sql); }

  // The first column of the first row as text ("NULL" for NULL); "" when there is no row.
  std::string value(const std::string& sql) {
    // Steps once only: further rows are ignored, so a query that can match several needs its own
    // ORDER BY.
    auto statement = connection_.prepare(sql);
    if (!statement.step()) return "";
    const auto row = statement.row();
    return row.isNull(0) ? "NULL" : row.text(0);
  }

  // Returns the first column of each row in the order of the query, with NULL again given as the
  // text NULL.
  std::vector<std::string> column(const std::string& sql) {
    auto statement = connection_.prepare(sql);
    std::vector<std::string> values;
    while (statement.step()) values.push_back(statement.row().isNull(0) ? "NULL" : statement.row().text(0));
    return values;
  }

  SQLiteConnection& connection() { return connection_; }

 private:
  SQLiteConnection connection_;
};

// A store file in a fresh temporary folder.
struct StoreFile {
  // Declared before path, whose initializer uses it. The folder is removed with this object, so an
  // index opened from it should be gone by then.
  TemporaryFolder folder;
  std::filesystem::path path = folder / "group" / "provider-index.sqlite";

  std::unique_ptr<SQLiteProviderLocalIndex> open(std::int64_t fpSequence = 0) const {
    return std::make_unique<SQLiteProviderLocalIndex>(path, fpSequence);
  }
  // SQLite creates a missing file but not a missing folder, so the tests call open first, after
  // which the group folder exists.
  RawStore raw() const { return RawStore(path); }
};

// Runs the sqlite3 shell read-only on `database` with one SQL text per argument and returns its
// output lines; nothing when the shell is not installed.
inline std::optional<std::vector<std::string>> shell(const std::filesystem::path& database,
                                                     const std::vector<std::string>& statements,
                                                     const std::filesystem::path& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to the file, emptied first and readable by the owner only.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words = {"sqlite3", "-readonly", database.string()};
  words.insert(words.end(), statements.begin(), statements.end());
  // The pointers lead into the strings of words, so words must not change from here until the
  // spawn. The closing null pointer marks the end of the arguments.
  std::vector<char*> arguments;
  for (auto& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "sqlite3", &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn that fails is reported as no result, which lets the caller skip its test instead of
  // failing it.
  if (spawned != 0) return std::nullopt;
  // Waiting for the child to end comes before reading, as the output file may be incomplete until
  // then.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(outputPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrova::testing
