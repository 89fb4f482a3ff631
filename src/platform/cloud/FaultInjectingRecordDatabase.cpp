/*
 * Forwards calls to an inner database and adds faults around them. Each database call counts
 * itself under the mutex, then may hang, then runs the inner call. Zone fetch failures are thrown
 * before the hang, while record failures replace results after the inner call. The mutex is
 * released before the wait and before the inner call, so calls() and the fault setters stay usable
 * meanwhile.
 */
#include "platform/cloud/FaultInjectingRecordDatabase.h"

#include <condition_variable>

namespace kestrova {

// Replaces an earlier setting instead of adding to it: after a call with count 2, two fetches
// fail, however many were still due.
void FaultInjectingRecordDatabase::failZoneFetches(CloudRecordStoreError error, int count) {
  std::lock_guard lock(mutex_);
  zoneFetchError_ = std::move(error);
  zoneFetchFailures_ = count;
}

void FaultInjectingRecordDatabase::failRecord(std::string name, CloudRecordStoreError error) {
  std::lock_guard lock(mutex_);
  recordErrors_.insert_or_assign(std::move(name), std::move(error));
}

void FaultInjectingRecordDatabase::hangUntilStopped() {
  std::lock_guard lock(mutex_);
  // Calls that are already past hangIfAsked() are not held up by this.
  hang_ = true;
}

FaultInjectingRecordDatabase::Calls FaultInjectingRecordDatabase::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FaultInjectingRecordDatabase::hangIfAsked(const std::stop_token& stop) const {
  {
    std::lock_guard lock(mutex_);
    if (!hang_) return;
  }
  std::mutex waitMutex;
  std::condition_variable_any stopped;
  std::unique_lock waitLock(waitMutex);
  // The predicate stays false and nothing notifies this local variable, so only the stop token
  // ends the wait; a stop requested earlier ends it at once.
  stopped.wait(waitLock, stop, [] { return false; });
  throw CloudRecordStoreError(CloudRecordStoreError::Code::operationCancelled, "the operation was cancelled");
}

std::optional<CloudRecordStoreError> FaultInjectingRecordDatabase::recordFailure(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = recordErrors_.find(name);
  if (found == recordErrors_.end()) return std::nullopt;
  return found->second;
}

void FaultInjectingRecordDatabase::fetchZone(const std::string& zone, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.fetchZone;
    // The error is set under the same lock as the count, so it is present whenever the count is
    // above 0. Failed fetches are counted too: with count 1, two fetches give one throw and
    // fetchZone = 2.
    if (zoneFetchFailures_ > 0) {
      --zoneFetchFailures_;
      throw *zoneFetchError_;
    }
  }
  hangIfAsked(stop);
  inner_.fetchZone(zone, stop);
}

void FaultInjectingRecordDatabase::saveZone(const std::string& zone, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.saveZone;
  }
  hangIfAsked(stop);
  inner_.saveZone(zone, stop);
}

void FaultInjectingRecordDatabase::modifyRecords(const std::vector<CloudRecord>& records, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.modifyRecords;
    // Noted before the inner call, so a batch that fails or is cancelled has an entry as well.
    calls_.modifiedRecordCounts.push_back(records.size());
  }
  hangIfAsked(stop);
  inner_.modifyRecords(records, stop);
}

std::vector<CloudFetchedRecord> FaultInjectingRecordDatabase::fetchRecords(const std::string& zone,
                                                                           const std::vector<std::string>& names,
                                                                           std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.fetchRecords;
  }
  hangIfAsked(stop);
  auto results = inner_.fetchRecords(zone, names, stop);
  for (auto& fetched : results) {
    // Replaces whatever the inner database answered, even unknownItem, so the record need not
    // exist.
    if (auto failure = recordFailure(fetched.name)) fetched.result = *failure;
  }
  return results;
}

CloudQueryPage FaultInjectingRecordDatabase::queryRecords(const std::string& zone, const std::string& type,
                                                          const std::optional<CloudQueryCursor>& cursor,
                                                          std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.queryRecords;
  }
  hangIfAsked(stop);
  auto page = inner_.queryRecords(zone, type, cursor, stop);
  for (auto& result : page.records) {
    // A result that is already an error has no record name to look up and stays as it is. The page
    // keeps its size and its cursor.
    if (const auto* record = std::get_if<CloudRecord>(&result)) {
      if (auto failure = recordFailure(record->name)) result = *failure;
    }
  }
  return page;
}

std::vector<std::string> FaultInjectingRecordDatabase::recordNames(const std::string& zone, const std::string& type,
                                                                   std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.recordNames;
  }
  hangIfAsked(stop);
  // Names given to failRecord() are still listed, since no record is loaded here.
  return inner_.recordNames(zone, type, stop);
}

void FaultInjectingRecordDatabase::deleteRecords(const std::string& zone, const std::vector<std::string>& names,
                                                 std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    ++calls_.deleteRecords;
  }
  hangIfAsked(stop);
  inner_.deleteRecords(zone, names, stop);
}

}  // namespace kestrova
