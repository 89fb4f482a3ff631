#pragma once

#include <exception>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// Why downloaded records did not form a snapshot. Compared by case and identifiers; what() names
// the case and its identifiers, for logs only.
//   blobMissingItem                 a blob names an item the download does not hold
//   blobMissingContentHash          the blob's item has no content hash, or another one
//   missingBlobForMaterializedFile  a file item marked materialized has no content
//   duplicateItemID                 two Item records carry one item ID
//   duplicateKeyEnvelopeID          two KeyEnvelope records carry one envelope ID
class CloudKitSnapshotExchangeError : public std::exception {
 public:
  enum class Case {
    blobMissingItem,
    blobMissingContentHash,
    missingBlobForMaterializedFile,
    duplicateItemID,
    duplicateKeyEnvelopeID,
  };

  static CloudKitSnapshotExchangeError blobMissingItem(const BlobID& blobID, const ItemID& itemID);
  static CloudKitSnapshotExchangeError blobMissingContentHash(const BlobID& blobID, const ItemID& itemID);
  static CloudKitSnapshotExchangeError missingBlobForMaterializedFile(const ItemID& itemID);
  static CloudKitSnapshotExchangeError duplicateItemID(const ItemID& itemID);
  static CloudKitSnapshotExchangeError duplicateKeyEnvelopeID(const KeyEnvelopeID& keyEnvelopeID);

  Case errorCase() const { return case_; }
  // The blob's ID for the two blob cases, empty otherwise.
  const std::string& blobID() const { return blobID_; }
  // The item ID, or the envelope ID for duplicateKeyEnvelopeID.
  const std::string& recordID() const { return recordID_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const CloudKitSnapshotExchangeError& left, const CloudKitSnapshotExchangeError& right) {
    return left.case_ == right.case_ && left.blobID_ == right.blobID_ && left.recordID_ == right.recordID_;
  }

 private:
  CloudKitSnapshotExchangeError(Case errorCase, std::string blobID, std::string recordID, std::string description)
      : case_(errorCase),
        blobID_(std::move(blobID)),
        recordID_(std::move(recordID)),
        description_(std::move(description)) {}

  Case case_;
  std::string blobID_;
  std::string recordID_;
  std::string description_;
};

}  // namespace kestrova
