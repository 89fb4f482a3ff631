#pragma once

#include <vector>

#include "core/cloud/CloudKitUploadBlob.h"
#include "core/records/SyncRecords.h"

namespace kestrova {

// The records of one snapshot upload, in the order they are saved. Blobs name their sealed files.
struct CloudKitSnapshotUpload {
  std::vector<RootRecord> roots;
  std::vector<ItemRecord> items;
  std::vector<CloudKitUploadBlob> blobs;
  std::vector<KeyEnvelopeRecord> keyEnvelopes;

  friend bool operator==(const CloudKitSnapshotUpload&, const CloudKitSnapshotUpload&) = default;
};

}  // namespace kestrova
