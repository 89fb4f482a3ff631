#pragma once

#include <vector>

#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/CloudKitSnapshotUpload.h"

namespace kestrova {

// The agent's side of the snapshot exchange: turns an upload into the payloads one save sends.
class CloudKitSnapshotExchange {
 public:
  // The roots, then the items, the blobs and the key envelopes, each list in its own order: one
  // payload per record, nothing sorted, merged or dropped.
  std::vector<CloudRecordPayload> payloads(const CloudKitSnapshotUpload& upload) const;

  const CloudKitRecordMapper& mapper() const { return mapper_; }

 private:
  CloudKitRecordMapper mapper_;
};

}  // namespace kestrova
