#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/ProviderSnapshot.h"
#include "platform/time/Date.h"

namespace kestrova {

// After a wake: which items of the last snapshot show a change since the machine went to sleep,
// judged by their inode times, so the next scan can be a partial one over exactly those paths.
class AgentSleepCatchUpPlanner {
 public:
  // Nothing asks for a full scan: no snapshot, a root the snapshot does not know, or more than
  // `maximumPaths` changed paths. Otherwise every changed path, sorted ascending (possibly none).
  //
  // An item is examined when its chain of live parents (snapshot items without deletedAt) ends at
  // the own item of one of `roots`; its path is the root's path plus the names down the chain. It
  // counts as changed when lstat fails on it or when its status-change or modification time is at
  // or after `since`. Folder paths carry no trailing "/". Names that cannot be a directory entry
  // (empty, ".", "..", holding "/") end the chain like a missing parent. `roots`: absolute folder
  // paths, standardised here. Never fails.
  static std::optional<std::vector<std::string>> changedPaths(const ProviderSnapshot* previous,
                                                              const std::vector<std::string>& roots, Date since,
                                                              std::int64_t maximumPaths);

  // Parent chains longer than this resolve to nothing.
  static constexpr int kMaximumDepth = 4096;
};

}  // namespace kestrova
