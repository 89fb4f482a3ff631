#include "core/cloud/CloudKitSnapshotExchange.h"

namespace kestrova {

std::vector<CloudRecordPayload> CloudKitSnapshotExchange::payloads(const CloudKitSnapshotUpload& upload) const {
  std::vector<CloudRecordPayload> out;
  out.reserve(upload.roots.size() + upload.items.size() + upload.blobs.size() + upload.keyEnvelopes.size());
  for (const auto& record : upload.roots) out.push_back(mapper_.payload(record));
  for (const auto& record : upload.items) out.push_back(mapper_.payload(record));
  for (const auto& record : upload.blobs) out.push_back(mapper_.payload(record));
  for (const auto& record : upload.keyEnvelopes) out.push_back(mapper_.payload(record));
  return out;
}

}  // namespace kestrova
