#pragma once

#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// What a full snapshot download wrote.
struct DirectLanSnapshotDownloadResult {
  ProviderSnapshot snapshot;  // as written, with the local cached content paths and states
  int downloadedFileCount = 0;

  friend bool operator==(const DirectLanSnapshotDownloadResult&, const DirectLanSnapshotDownloadResult&) = default;
};

}  // namespace kestrova
