#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/cloud/CloudKitRuntimeAdapter.h"
#include "core/cloud/CloudKitSnapshotDatabase.h"
#include "platform/cloud/CloudRecordDatabase.h"

namespace kestrova {

// The cloud database of the snapshot exchange: payloads saved to and read from one zone of a
// record database, converted by the runtime adapter. Shared by every task that holds it.
//
// Each operation first makes sure of the zone, once per object: the default zone is taken as
// existing; otherwise the zone is fetched, and when the store answers zoneNotFound (code 26) it is
// created once. Any other zone failure is thrown and the next operation checks again.
//
// Errors are thrown as they came: CloudRecordStoreError from the store, CloudKitRuntimeAdapterError
// or std::system_error from the adapter. Nothing is retried and no time-out is set here; callers
// bound calls with the stop token.
class CloudKitProductionDatabase : public CloudKitSnapshotQueryDatabase {
 public:
  // `database` must outlive this object.
  CloudKitProductionDatabase(CloudRecordDatabase& database, CloudKitRuntimeAdapter adapter);

  // Converts every payload before anything is sent (the first conversion error is thrown and
  // nothing is saved), then saves them all in one modify under the changed-keys rule, so saving
  // the same names again overwrites them. An empty list is still one modify.
  std::vector<CloudRecordPayload> save(const std::vector<CloudRecordPayload>& payloads,
                                       std::stop_token stop = {}) override;

  // Saves a complete snapshot's payloads as `save` does, then removes every Root, Item and Blob
  // record of the zone that the payloads do not name: what the snapshot no longer holds would
  // otherwise reach the next download. Removal comes only after a confirmed save and runs in its
  // own transaction, so a failure at any point leaves at least the whole new snapshot (and perhaps
  // some stale records) in the store, never fewer records than it holds. Records of other types
  // (devices, operations, key envelopes) are never removed. Returns the payloads given, in order.
  std::vector<CloudRecordPayload> saveReplacingSnapshot(const std::vector<CloudRecordPayload>& payloads,
                                                        std::stop_token stop = {});

  // One fetch for all names. The first per-record failure (a missing record included) is thrown in
  // preference to anything else; otherwise the payloads come in the order of the names, a name
  // asked twice giving its payload twice.
  std::vector<CloudRecordPayload> fetch(const std::vector<std::string>& recordNames,
                                        std::stop_token stop = {}) override;

  // Queries each type once (repeats dropped, first-seen order) page by page, and returns all
  // records sorted by record name in code-point order. A page's first per-record failure, or any
  // page's failure, is thrown and what was gathered is dropped.
  std::vector<CloudRecordPayload> fetch(const std::vector<CloudKitSchema::RecordType>& recordTypes,
                                        std::stop_token stop = {}) override;

  const CloudKitRuntimeAdapter& adapter() const { return adapter_; }

 private:
  struct QueryPage {
    std::vector<CloudRecord> records;
    std::optional<CloudQueryCursor> next;
  };

  void ensureZoneExists(const std::stop_token& stop);
  QueryPage queryRecordsPage(CloudKitSchema::RecordType recordType, const std::optional<CloudQueryCursor>& cursor,
                             const std::stop_token& stop);

  CloudRecordDatabase& database_;
  const CloudKitRuntimeAdapter adapter_;
  std::mutex zoneStateMutex_;
  bool zoneEnsured_ = false;  // guarded by zoneStateMutex_; never turns back to false
};

}  // namespace kestrova
