#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/AgentRootBookmarks.h"
#include "agent/common/SelectedRootAccessStatus.h"
#include "agent/monitors/RootFolderPresence.h"
#include "agent/common/SelectedRoots.h"
#include "platform/files/RootDirectories.h"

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
//   its disk does not answer       -> as at the last activation that looked at it, or, with
//   (resolving waits at most           none, not served, "not_answering"
//   RootDirectories::openPatience)
// A stale bookmark's folder is logged once, with what to do ("root-bookmark-stale"), and again
// only after its bookmark has resolved fresh in between. A folder served by its bookmark is walked
// along its path's shape as well, and refused as a path without bookmark is (below), but never
// pinned: its bookmark pins it.
// An entry without a bookmark (absent or empty) is served as its standardized path, pinned the first
// time it is activated: which names on the way were symbolic links (the shape `roots` records for
// it, which the roots are then held along) and the folder it leads to, by device and inode. Each
// later activation walks the path along that shape, never following a link put where a folder was
// (a root, or a folder above it, swapped for a link to /etc must not serve /etc):
//   a folder, the pinned one             -> served
//   a folder, another one (re-created)   -> served, re-pinned, the change logged ("root-folder-replaced")
//   a link pinned as one, made anew or   -> served as the folder it leads to now (the user's
//   pointed elsewhere (by the agent's       choice), logged as above when that folder is another
//   user or root)
//   a link where a folder was            -> not served, "root_replaced_by_symlink", logged naming
//                                           that name ("root-symlink-refused")
//   a link of another owner than this    -> the same, at first sight as after, the log naming the
//   agent's user or root, anywhere on it    link and its owner's uid
//   nothing, or no folder                -> served (the scan reports it unavailable)
// The first entry that yields a folder wins; later entries with the same folder add nothing.
// Access, once started, is held for the life of the manager and never started twice.
// Thread-safe; the lock is never held while bookmarks are resolved or access is started.
class SelectedRootAccessManager {
 public:
  using Log = std::function<void(const std::string& line, std::string_view key)>;

  // `bookmarks`: required. Held in shared ownership, by this manager and by every look through a
  // bookmark still under way on a disk that does not answer, which may outlive the manager (and
  // whoever made it). `log` may be empty.
  explicit SelectedRootAccessManager(std::shared_ptr<AgentRootBookmarks> bookmarks, Log log = {},
                                     RootDirectories& roots = RootDirectories::shared());

  // The standardized folder paths to serve, in entry order; replaces the statuses. Never fails.
  std::vector<std::string> activate(const std::vector<SelectedRootEntry>& entries);

  // A copy of the statuses of the latest activation, in entry order.
  std::vector<SelectedRootAccessStatus> statuses() const;

 private:
  // Checks a path without bookmark, as `opened` walked it along its shape, against its pin (made
  // now when it has none); false, with the status's error set, when it must not be served.
  bool checkPlainRoot(SelectedRootAccessStatus& status, const PathShape::Opened& opened);
  // True, with the status's error set and the refusal logged, when the walk along the path's shape
  // refused a name on the way (a link where a folder was, a link of another owner).
  bool refusedOnItsPath(SelectedRootAccessStatus& status, const PathShape::Opened& opened);
  // For a bookmark that resolved: logs its folder when refused as stale, once until the bookmark
  // resolves fresh again.
  void tellOfStaleBookmark(const SelectedRootAccessStatus& status);

  // What resolving a bookmark found: its folder, or why it failed; and whether access to the folder
  // was started now (never for one whose access is held already).
  struct BookmarkLook {
    std::optional<AgentRootBookmarks::Resolution> resolution;
    std::optional<std::string> failure;
    bool accessStarted = false;
  };
  // Resolves `bookmark` (of the entry at `entryPath`) and starts access to its folder, waiting for
  // its disk at most RootDirectories::openPatience; nothing when the disk did not answer by then.
  std::optional<BookmarkLook> lookThroughBookmark(const std::string& entryPath, const Bytes& bookmark);

  const std::shared_ptr<AgentRootBookmarks> bookmarks_;
  const Log log_;
  RootDirectories& roots_;
  mutable std::mutex lock_;
  // The folder each path without bookmark led to last.
  std::map<std::string, RootFolderPresence::Identity> plainRootFolders_;
  std::set<std::string> activeSecurityScopedPaths_;
  std::set<std::string> staleBookmarksTold_;  // refused as stale and logged since last found fresh
  std::vector<SelectedRootAccessStatus> statuses_;
  // The status of each bookmarked entry (by its standardized path) at the last activation whose
  // look at it answered.
  std::map<std::string, SelectedRootAccessStatus> lastBookmarkedStatuses_;
};

}  // namespace kestrova
