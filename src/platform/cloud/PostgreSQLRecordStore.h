#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cloud/CloudRecordDatabase.h"

namespace kestrova {

// The record database on a PostgreSQL server, so that records saved by this computer can be read
// by another device while this computer is off. Zones, records and fields (asset bytes included)
// live in three tables that the store creates on first contact. Every value travels as a bound
// parameter. A modify runs in one transaction, its statements sent in pipelined batches.
//
// One connection, made on the first call and made again after it breaks; calls are serialised by a
// mutex. A stop request cancels the statement running on the server (PQcancel) and ends a
// connection attempt. Error messages never hold the connection text: the password, should a
// message echo it, is masked.
class PostgreSQLRecordStore : public CloudRecordDatabase {
 public:
  struct Options {
    std::size_t pageSize = 400;                        // records per query page; at least 1
    std::chrono::milliseconds connectTimeout{10000};  // a longer attempt fails with networkFailure
  };

  // `connection`: a libpq connection URI ("postgresql://user:password@host:port/database") or
  // key=value text. Nothing is contacted here. Throws CloudRecordStoreError(invalidArguments) when
  // libpq cannot parse it; the message does not repeat it.
  explicit PostgreSQLRecordStore(std::string connection);
  PostgreSQLRecordStore(std::string connection, Options options);
  ~PostgreSQLRecordStore() override;

  // Failures: notAuthenticated when the server refuses the credentials, networkFailure when it
  // cannot be reached or the connection breaks, operationCancelled after a stop request,
  // internalError for anything else the server reports.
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
  class Connection;
  template <class Work>
  auto guarded(std::stop_token stop, Work&& work);

  std::string connectionText_;
  std::string password_;  // only to mask it in messages
  Options options_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace kestrova
