#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/cloud/CloudRecordPayload.h"

namespace kestrova {

// What the snapshot exchange needs of a cloud database. Calls block; a stop request ends one that
// waits on its store with the store's cancellation error.
class CloudKitSnapshotDatabase {
 public:
  virtual ~CloudKitSnapshotDatabase() = default;

  // Writes every payload as one record, all in one operation; returns the payloads given, in order.
  virtual std::vector<CloudRecordPayload> save(const std::vector<CloudRecordPayload>& payloads,
                                               std::stop_token stop = {}) = 0;
  // The payloads of the named records, in the order of the names.
  virtual std::vector<CloudRecordPayload> fetch(const std::vector<std::string>& recordNames,
                                                std::stop_token stop = {}) = 0;
};

// Adds reading every record of some types.
class CloudKitSnapshotQueryDatabase : public CloudKitSnapshotDatabase {
 public:
  // Every record of the types, ordered by record name.
  virtual std::vector<CloudRecordPayload> fetch(const std::vector<CloudKitSchema::RecordType>& recordTypes,
                                                std::stop_token stop = {}) = 0;
  using CloudKitSnapshotDatabase::fetch;
};

}  // namespace kestrova
