#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// What the latest snapshot scan found (status.json's "lastScan"). Each tick carries the previous
// document's summary forward until a scan writes a new snapshot.
struct FolderScanSummary {
  Date scannedAt;
  std::vector<std::string> availableRoots;    // served roots the snapshot holds
  std::vector<std::string> unavailableRoots;  // served roots it lacks
  std::int64_t fileCount = 0;                 // live file items below a root
  std::int64_t directoryCount = 0;            // live folders and packages below a root
  std::int64_t skippedItemCount = 0;
  std::int64_t totalBytes = 0;                // sum of the counted files' sizes

  // No scan known: 1970-01-01T00:00:00Z, empty lists, zero counts.
  static FolderScanSummary empty() { return FolderScanSummary{dates::fromWholeSeconds(0), {}, {}, 0, 0, 0, 0}; }

  friend bool operator==(const FolderScanSummary&, const FolderScanSummary&) = default;
};

JsonValue encodeJson(const FolderScanSummary& summary, const JsonFormat& format);
FolderScanSummary decodeJson(const JsonReader& reader, JsonTag<FolderScanSummary>);

}  // namespace kestrova
