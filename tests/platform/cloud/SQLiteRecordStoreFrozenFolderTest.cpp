#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "support/ImmutableFiles.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace sq_lite_record_store_frozen_folder_test {

CloudRecord blob(const std::string& name) {
  CloudRecord record{"Blob", name, "zone", {}, {}};
  record.set("bytes", Bytes(5000, 7));
  return record;
}

std::string journalModeOf(const std::filesystem::path& file) {
  SQLiteConnection connection(file.string(), SQLiteConnection::readWrite);
  auto statement = connection.prepare("PRAGMA journal_mode");
  statement.step();
  return statement.row().text(0);
}

// Other processes read the store while the agent writes it, so it never maps a shared WAL index:
// a store of WAL days is turned back to a rollback journal when opened.
TEST(SQLiteRecordStoreJournal, AStoreKeepsARollbackJournalAndTurnsAWalOneBack) {
  testing::TemporaryFolder folder;
  const auto file = folder / "records.sqlite";
  SQLiteConnection(file.string(), SQLiteConnection::readWrite | SQLiteConnection::create)
      .execute("PRAGMA journal_mode=WAL; CREATE TABLE kept(a)");
  ASSERT_EQ(journalModeOf(file), "wal");
  {
    SQLiteRecordStore store(file);
    store.saveZone("zone", {});
    store.modifyRecords({blob("Blob:1")}, {});
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
  }
  EXPECT_EQ(journalModeOf(file), "delete");
}

// The store's folder stops taking writes under a running process: a save fails with the store's
// error and the process goes on. In a child, so that a signal ends only the child.
TEST(SQLiteRecordStoreJournal, ASaveIntoAFolderThatTurnedImmutableFailsInsteadOfRaisingASignal) {
  testing::TemporaryFolder home;
  const auto folder = home.folder("state");
  std::unique_ptr<SQLiteRecordStore> store;
  std::string problem;
  const auto status = testing::waitStatusOfChildAcrossFreeze(
      folder,
      [&] {
        store = std::make_unique<SQLiteRecordStore>(folder / "records.sqlite");
        store->saveZone("zone", {});
        store->modifyRecords({blob("Blob:1")}, {});
      },
      [&] {
        try {
          store->modifyRecords({blob("Blob:2"), blob("Blob:3")}, {});
          return 1;  // the save went through after all
        } catch (const CloudRecordStoreError&) {
          return store->fetchRecords("zone", {"Blob:1"}, {}).size() == 1 ? 0 : 2;
        }
      },
      problem);
  if (!status) GTEST_SKIP() << problem;
  ASSERT_FALSE(WIFSIGNALED(*status)) << "signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "(a sanitizer reports a SIGBUS and exits with 1)";
}

}  // namespace sq_lite_record_store_frozen_folder_test
}  // namespace kestrova
