#pragma once

#include <memory>

#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// What one scan pass hands back to its caller. A partial scan that found nothing to rescan answers
// the previous snapshot as `snapshot`, with wroteSnapshot false and rescannedDirectoryCount 0;
// only when wroteSnapshot is true are operations planned from previousSnapshot to snapshot.
struct ProviderSnapshotScanResult {
  ProviderSnapshot snapshot;
  std::shared_ptr<const ProviderSnapshot> previousSnapshot;  // null when there was none
  bool isPartial = false;
  int rescannedDirectoryCount = 0;
  bool wroteSnapshot = false;
};

}  // namespace kestrova
