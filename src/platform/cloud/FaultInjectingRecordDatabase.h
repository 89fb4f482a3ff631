#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/CloudRecordDatabase.h"

namespace kestrova {

// Wraps a record database for tests: counts the calls that reach it and injects the faults a
// remote store shows. Faults are set before or between calls; every call is thread-safe.
class FaultInjectingRecordDatabase : public CloudRecordDatabase {
 public:
  struct Calls {
    int fetchZone = 0;
    int saveZone = 0;
    int modifyRecords = 0;
    int fetchRecords = 0;
    int queryRecords = 0;
    int recordNames = 0;
    int deleteRecords = 0;
    std::vector<size_t> modifiedRecordCounts;  // records per modify call, in call order

    int total() const {
      return fetchZone + saveZone + modifyRecords + fetchRecords + queryRecords + recordNames + deleteRecords;
    }
  };

  explicit FaultInjectingRecordDatabase(CloudRecordDatabase& inner) : inner_(inner) {}

  // The next `count` zone fetches fail with `error` without reaching the inner database.
  void failZoneFetches(CloudRecordStoreError error, int count = 1);
  // Fetches and queries report `error` in place of the record named `name`.
  void failRecord(std::string name, CloudRecordStoreError error);
  // Every later call waits until its stop token is set, then throws operationCancelled.
  void hangUntilStopped();

  Calls calls() const;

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
  void hangIfAsked(const std::stop_token& stop) const;
  std::optional<CloudRecordStoreError> recordFailure(const std::string& name) const;

  CloudRecordDatabase& inner_;
  mutable std::mutex mutex_;
  Calls calls_;
  std::optional<CloudRecordStoreError> zoneFetchError_;
  int zoneFetchFailures_ = 0;
  std::map<std::string, CloudRecordStoreError, std::less<>> recordErrors_;
  bool hang_ = false;
};

}  // namespace kestrova
