#include "agent/runtime/SelectedRootAccessManager.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/diagnostics/Precondition.h"
#include "platform/encoding/Base64.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileStatus.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

SelectedRootAccessManager::SelectedRootAccessManager(std::shared_ptr<AgentRootBookmarks> bookmarks, Log log,
                                                     RootDirectories& roots)
    : bookmarks_(std::move(bookmarks)), log_(std::move(log)), roots_(roots) {
  KESTROVA_PRECONDITION(bookmarks_ != nullptr, "the root access manager needs the bookmarks");
}

std::vector<std::string> SelectedRootAccessManager::activate(const std::vector<SelectedRootEntry>& entries) {
  std::vector<std::string> served;
  std::vector<SelectedRootAccessStatus> statuses;
  std::set<std::string> seenPaths;

  // The plain paths walked once each, side by side, before any is checked: folders whose disks
  // hang cost one patience however many they are, and each reads as not answering below.
  std::vector<std::string> plainPaths;
  for (const auto& entry : entries) {
    const std::string path = entry.standardizedPath();
    if ((!entry.securityScopedBookmarkDataBase64 || entry.securityScopedBookmarkDataBase64->empty()) &&
        std::find(plainPaths.begin(), plainPaths.end(), path) == plainPaths.end()) {
      plainPaths.push_back(path);
    }
  }
  std::vector<PathShape::Opened> walked = roots_.openAllAlongShape(plainPaths);
  std::map<std::string, PathShape::Opened> plainWalks;
  for (std::size_t at = 0; at < plainPaths.size(); ++at) plainWalks.emplace(plainPaths[at], std::move(walked[at]));

  for (const auto& entry : entries) {
    SelectedRootAccessStatus status;
    status.path = entry.standardizedPath();
    const bool hasBookmark =
        entry.securityScopedBookmarkDataBase64 && !entry.securityScopedBookmarkDataBase64->empty();
    status.securityScopedBookmarkProvided = hasBookmark;
    bool resolved = false;

    if (hasBookmark) {
      const std::optional<Bytes> bookmark = Base64::decode(*entry.securityScopedBookmarkDataBase64);
      if (!bookmark) {
        status.error = "invalid_bookmark_base64";
      } else {
        const std::optional<BookmarkLook> look = lookThroughBookmark(status.path, *bookmark);
        if (!look) {
          // Its disk does not answer: served as the last activation served it, if it did, until
          // the disk answers (whatever waits on that disk then answers for it as unavailable).
          std::lock_guard guard(lock_);
          const auto last = lastBookmarkedStatuses_.find(status.path);
          if (last != lastBookmarkedStatuses_.end()) {
            status = last->second;
            if (!seenPaths.insert(status.path).second) continue;
            if (!status.error) served.push_back(status.path);
          } else {
            status.error = "not_answering";
            if (!seenPaths.insert(status.path).second) continue;
          }
          statuses.push_back(std::move(status));
          continue;
        }
        if (look->failure) status.error = "bookmark_resolution_failed: " + *look->failure;
        if (look->resolution) {
          resolved = true;
          status.path = standardizedFolderPath(look->resolution->path);
          status.bookmarkStale = look->resolution->stale;
          bool held = false;
          {
            std::lock_guard guard(lock_);
            if (look->accessStarted) activeSecurityScopedPaths_.insert(status.path);
            held = activeSecurityScopedPaths_.contains(status.path);
          }
          status.securityScopedAccessActive = held;
          if (status.bookmarkStale) {
            status.error = "bookmark_stale";
          } else if (!held) {
            status.error = "security_scope_inactive";
          }
        }
      }
    }

    if (!seenPaths.insert(status.path).second) continue;
    bool serve = false;
    if (!hasBookmark) {
      const auto walk = plainWalks.find(status.path);
      serve = checkPlainRoot(status, walk != plainWalks.end() ? std::move(walk->second) : roots_.openAlongShape(status.path));
    } else {
      if (resolved) tellOfStaleBookmark(status);
      serve = status.securityScopedAccessActive && !status.bookmarkStale && !status.error;
      // The bookmark vouches for the folder, not for the links on the way to it: the hold walks
      // them as it walks a plain path's, and a refusal there is told here, where it has a status.
      if (serve) serve = !refusedOnItsPath(status, roots_.openAlongShape(status.path));
    }
    if (serve) served.push_back(status.path);
    if (hasBookmark) {
      std::lock_guard guard(lock_);
      lastBookmarkedStatuses_.insert_or_assign(entry.standardizedPath(), status);
    }
    statuses.push_back(std::move(status));
  }

  std::lock_guard guard(lock_);
  statuses_ = std::move(statuses);
  return served;
}

auto SelectedRootAccessManager::lookThroughBookmark(const std::string& entryPath, const Bytes& bookmark)
    -> std::optional<BookmarkLook> {
  // Resolving looks at the folder and starting access opens it: both run on a worker of their own,
  // marked under the entry's folder, so that a disk that stops answering holds that worker alone,
  // not the caller (the run loop) nor the other roots' activation. The worker shares the bookmarks,
  // as it may end long after this call and this manager.
  auto look = std::make_shared<BookmarkLook>();
  std::set<std::string> accessHeld;
  {
    std::lock_guard guard(lock_);
    accessHeld = activeSecurityScopedPaths_;
  }
  const bool answered = ServedDiskCalls::shared().runWithin(
      entryPath, RootDirectories::openPatience,
      [look, bookmark, accessHeld = std::move(accessHeld), bookmarks = bookmarks_] {
        try {
          look->resolution = bookmarks->resolve(ByteView(bookmark));
        } catch (const std::exception& failure) {
          look->failure = failure.what();
          return;
        }
        const std::string path = standardizedFolderPath(look->resolution->path);
        if (!accessHeld.contains(path)) look->accessStarted = bookmarks->startAccessing(path);
      });
  if (!answered) return std::nullopt;
  return *look;
}

bool SelectedRootAccessManager::checkPlainRoot(SelectedRootAccessStatus& status, const PathShape::Opened& opened) {
  std::optional<RootFolderPresence::Identity> folder;
  if (opened.opened()) {
    // Examined on a worker of its own, through a descriptor of its own: a disk that stops
    // answering after the walk holds the worker alone, and the folder counts as unseen for now.
    auto examined = std::make_shared<std::optional<RootFolderPresence::Identity>>();
    auto descriptor = std::make_shared<FileDescriptor>(::dup(opened.folder.get()));
    const bool answered = ServedDiskCalls::shared().runWithin(status.path, RootDirectories::openPatience, [examined, descriptor] {
      std::error_code error;
      if (!descriptor->valid()) return;
      if (const auto found = FileStatus::read(descriptor->get(), ".", true, error)) *examined = RootFolderPresence::of(*found);
    });
    if (answered) folder = *examined;
  }

  bool replaced = false;
  {
    std::lock_guard guard(lock_);
    if (folder) {
      const auto [pinned, first] = plainRootFolders_.try_emplace(status.path, *folder);
      replaced = !first && pinned->second != *folder;
      pinned->second = *folder;
    }
  }
  if (refusedOnItsPath(status, opened)) return false;
  if (replaced && log_) {
    log_("root " + status.path + " leads to another folder than before (device and inode changed); serving the folder there now",
         "root-folder-replaced");
  }
  return true;
}

bool SelectedRootAccessManager::refusedOnItsPath(SelectedRootAccessStatus& status, const PathShape::Opened& opened) {
  if (opened.changedName.empty()) return false;
  if (log_) {
    const bool itself = opened.changedName == status.path;
    std::string line;
    if (opened.linkOwner) {
      const std::string owner = "a symbolic link owned by another user (uid " + std::to_string(*opened.linkOwner) +
                                "), neither this agent's user nor root; not following it";
      line = itself ? "root " + status.path + " is " + owner
                    : "root " + status.path + ": " + opened.changedName + " on its path is " + owner;
    } else if (itself) {
      line = "root " + status.path + " was replaced by a symbolic link after it was first served; not following it";
    } else {
      line = "root " + status.path + ": " + opened.changedName +
             " on its path was a folder when the root was first served and is now a symbolic link; not following it";
    }
    log_(line, "root-symlink-refused");
  }
  status.error = "root_replaced_by_symlink";
  return true;
}

void SelectedRootAccessManager::tellOfStaleBookmark(const SelectedRootAccessStatus& status) {
  bool first = false;
  {
    std::lock_guard guard(lock_);
    if (status.bookmarkStale) {
      first = staleBookmarksTold_.insert(status.path).second;
    } else {
      staleBookmarksTold_.erase(status.path);  // fine again: a later staleness is news
    }
  }
  if (!first || !log_) return;
  // Keyed by folder: one stale folder's line must not swallow another's.
  log_("root " + status.path +
           ": the folder there is not the one that was added (it was moved or replaced, or a symbolic link on its "
           "path now leads elsewhere); not serving it. Add it again (Add Folder… in the tray's Settings, or "
           "--authorize-root --authorize-root-path " + status.path + ") to serve the folder there now",
       "root-bookmark-stale " + status.path);
}

std::vector<SelectedRootAccessStatus> SelectedRootAccessManager::statuses() const {
  std::lock_guard guard(lock_);
  return statuses_;
}

}  // namespace kestrova
