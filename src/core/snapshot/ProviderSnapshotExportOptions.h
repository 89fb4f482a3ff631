#pragma once

#include <optional>

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

// What a scan does with file contents, and how deep it goes.
struct ProviderSnapshotExportOptions {
  bool cacheFileContents;   // copy each file into the snapshot's contents folder
  bool computeContentHash;  // compute each file's SHA-256
  // Deepest level kept: an entry whose path below its root has more components is left out. None
  // means unlimited.
  std::optional<int> maxDepth;

  // computeContentHash defaults to cacheFileContents. Precondition: maxDepth, when given, >= 0.
  explicit ProviderSnapshotExportOptions(bool cacheFileContents_,
                                         std::optional<bool> computeContentHash_ = std::nullopt,
                                         std::optional<int> maxDepth_ = std::nullopt)
      : cacheFileContents(cacheFileContents_),
        computeContentHash(computeContentHash_.value_or(cacheFileContents_)),
        maxDepth(maxDepth_) {
    KESTROVA_PRECONDITION(!maxDepth || *maxDepth >= 0, "a scan depth limit cannot be negative");
  }

  static const ProviderSnapshotExportOptions materializedContents;  // copy and hash, no depth limit
  static const ProviderSnapshotExportOptions lazyContents;          // neither, no depth limit

  friend bool operator==(const ProviderSnapshotExportOptions&, const ProviderSnapshotExportOptions&) = default;
};

inline const ProviderSnapshotExportOptions ProviderSnapshotExportOptions::materializedContents{true};
inline const ProviderSnapshotExportOptions ProviderSnapshotExportOptions::lazyContents{false};

}  // namespace kestrova
