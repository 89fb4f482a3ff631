#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// What one change pull did to a snapshot folder.
struct DirectLanChangesDownloadResult {
  ProviderSnapshot snapshot;  // as stored at the end of the pull, read back from the folder
  int downloadedFileCount = 0;
  std::string mode;  // the feed's, as received
  std::int64_t since = 0;
  std::int64_t currentSequence = 0;
  bool resetRequired = false;  // the feed's reset or resetRequired
  std::optional<std::string> anchor;
  bool replacedSnapshot = false;
  int updatedItemCount = 0;  // replaced: the snapshot's items; merged: the feed's update entries
  int deletedItemCount = 0;

  bool hasChanges() const { return replacedSnapshot || updatedItemCount > 0 || deletedItemCount > 0; }

  friend bool operator==(const DirectLanChangesDownloadResult&, const DirectLanChangesDownloadResult&) = default;
};

}  // namespace kestrova
