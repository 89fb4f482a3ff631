#pragma once

#include <cstdint>
#include <optional>

#include "phone/store/ProviderListingState.h"
#include "core/v3/V3Anchor.h"
#include "core/v3/V3Cursor.h"
#include "core/v3/V3FolderVersion.h"

namespace kestrova {

// What the store keeps about one folder's listing. A folder without a row reads as this default:
// unknown, generation 0, nothing else.
struct ProviderFolderRow {
  std::optional<V3FolderVersion> serverVersion;  // the version the store holds as current
  ProviderListingState state = ProviderListingState::unknown;
  std::int64_t generation = 0;  // of the newest listing begun
  std::optional<V3Cursor> nextCursor;
  std::optional<V3Anchor> maxPageAnchor;  // highest anchor a page of the running listing carried
  std::optional<V3FolderVersion> pendingVersion;  // made current when the running listing completes
  bool lastPageWritten = false;
  bool needsRevalidation = false;
  std::int64_t completedGeneration = 0;  // of the last listing that completed

  friend bool operator==(const ProviderFolderRow&, const ProviderFolderRow&) = default;
};

}  // namespace kestrova
