#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/cloud/CloudRecordDatabase.h"

namespace kestrova {

class SQLiteConnection;

// The embedded record database: zones and records in one SQLite file, asset bytes in the rows.
// One connection, its calls serialised by a mutex. A stop request interrupts the running statement
// (sqlite3_interrupt) and ends a wait for another writer's lock.
class SQLiteRecordStore : public CloudRecordDatabase {
 public:
  struct Options {
    std::size_t pageSize = 400;  // records per query page; at least 1
    std::chrono::milliseconds lockWait{30000};  // longest wait for another connection's lock
  };

  // Opens or creates `file` (mode 0600) and its tables; the folder must exist. Throws
  // CloudRecordStoreError(internalError) when the file cannot be opened or is no record store.
  explicit SQLiteRecordStore(const std::filesystem::path& file);
  SQLiteRecordStore(const std::filesystem::path& file, Options options);
  ~SQLiteRecordStore() override;

  void fetchZone(const std::string& zone, std::stop_token stop) override;
  void saveZone(const std::string& zone, std::stop_token stop) override;
  void modifyRecords(const std::vector<CloudRecord>& records, std::stop_token stop) override;
  std::vector<CloudFetchedRecord> fetchRecords(const std::string& zone, const std::vector<std::string>& names,
                                               std::stop_token stop) override;
  CloudQueryPage queryRecords(const std::string& zone, const std::string& type,
                              const std::optional<CloudQueryCursor>& cursor, std::stop_token stop) override;
  std::vector<std::string> recordNames(const std::string& zone, const std::string& type,
                                       std::stop_token stop) override;
  void deleteRecords(const std::string& zone, const std::vector<std::string>& names, std::stop_token stop) override;

 private:
  struct Session;
  template <class Work>
  auto guarded(std::stop_token stop, Work&& work);

  Options options_;
  std::mutex mutex_;
  std::unique_ptr<SQLiteConnection> connection_;
};

}  // namespace kestrova
