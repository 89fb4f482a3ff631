#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

#include "core/cloud/CloudKitSnapshotExchange.h"

namespace kestrova {

// The phone's entry point: a fixed list of record types bound to an exchange over a query database.
class CloudKitProviderSnapshotDownloader {
 public:
  CloudKitProviderSnapshotDownloader(CloudKitSnapshotQueryDatabase& database,
                                     std::vector<CloudKitSchema::RecordType> recordTypes,
                                     CloudKitSnapshotExchange::MaterializeContent materializeContent)
      : exchange_(database, std::move(materializeContent)), recordTypes_(std::move(recordTypes)) {}

  // fetchAndHydrate with the fixed record types.
  CloudKitSnapshotExchangeResult syncDown(const std::filesystem::path& directory, Date generatedAt,
                                          std::stop_token stop = {}) const {
    return exchange_.fetchAndHydrate(recordTypes_, directory, generatedAt, stop);
  }

  const std::vector<CloudKitSchema::RecordType>& recordTypes() const { return recordTypes_; }

 private:
  CloudKitSnapshotExchange exchange_;
  std::vector<CloudKitSchema::RecordType> recordTypes_;
};

}  // namespace kestrova
