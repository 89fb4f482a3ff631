#pragma once

#include <vector>

#include "core/records/SyncRecords.h"

namespace kestrova {

// The records of one snapshot upload, in the order they are saved.
struct CloudKitSnapshotUpload {
  std::vector<RootRecord> roots;
  std::vector<ItemRecord> items;
  std::vector<BlobRecord> blobs;
  std::vector<KeyEnvelopeRecord> keyEnvelopes;

  friend bool operator==(const CloudKitSnapshotUpload&, const CloudKitSnapshotUpload&) = default;
};

}  // namespace kestrova
