#pragma once

#include <cstdint>

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

// How large the operation journal may grow before it is compacted. Both limits are exclusive: a
// journal holding exactly maximumOperationCount lines or exactly maximumBytes bytes is left alone.
struct ProviderSnapshotJournalCompactionPolicy {
  std::int64_t maximumOperationCount;
  std::int64_t maximumBytes;

  // Precondition: both at least 1.
  ProviderSnapshotJournalCompactionPolicy(std::int64_t operationCountLimit, std::int64_t byteLimit)
      : maximumOperationCount(operationCountLimit), maximumBytes(byteLimit) {
    KESTROVA_PRECONDITION(operationCountLimit >= 1 && byteLimit >= 1, "compaction limits must be at least 1");
  }

  // 5 000 operations, 8 MiB.
  static ProviderSnapshotJournalCompactionPolicy standard() { return {5000, 8 * 1024 * 1024}; }

  friend bool operator==(const ProviderSnapshotJournalCompactionPolicy&,
                         const ProviderSnapshotJournalCompactionPolicy&) = default;
};

}  // namespace kestrova
