#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/runtime/AgentRootBookmarks.h"
#include "agent/common/SelectedRootAccessStatus.h"
#include "agent/runtime/SelectedRoots.h"

namespace kestrova {

// Turns roots.json entries into the folders to serve, one access status per distinct folder.
//
// Per bookmarked entry:
//   bookmark not base64            -> not served, "invalid_bookmark_base64"
//   bookmark does not resolve      -> not served, "bookmark_resolution_failed: <why>"
//   resolves, access held, fresh   -> served
//   resolves, access held, stale   -> not served, "bookmark_stale" (access stays held)
//   resolves, access refused       -> not served, "bookmark_stale" when stale, else
//                                     "security_scope_inactive"
// An entry without a bookmark (absent or empty) is served as its standardized path, unchecked.
// The first entry that yields a folder wins; later entries with the same folder add nothing.
// Access, once started, is held for the life of the manager and never started twice.
// Thread-safe; the lock is never held while bookmarks are resolved or access is started.
class SelectedRootAccessManager {
 public:
  explicit SelectedRootAccessManager(AgentRootBookmarks& bookmarks) : bookmarks_(bookmarks) {}

  // The standardized folder paths to serve, in entry order; replaces the statuses. Never fails.
  std::vector<std::string> activate(const std::vector<SelectedRootEntry>& entries);

  // A copy of the statuses of the latest activation, in entry order.
  std::vector<SelectedRootAccessStatus> statuses() const;

 private:
  AgentRootBookmarks& bookmarks_;
  mutable std::mutex lock_;
  std::set<std::string> activeSecurityScopedPaths_;
  std::vector<SelectedRootAccessStatus> statuses_;
};

}  // namespace kestrova
