#include "agent/runtime/SelectedRootAccessManager.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/encoding/Base64.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileStatus.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

std::vector<std::string> SelectedRootAccessManager::activate(const std::vector<SelectedRootEntry>& entries) {
  std::vector<std::string> served;
  std::vector<SelectedRootAccessStatus> statuses;
  std::set<std::string> seenPaths;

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
        std::optional<AgentRootBookmarks::Resolution> resolution;
        try {
          resolution = bookmarks_.resolve(*bookmark);
        } catch (const std::exception& failure) {
          status.error = std::string("bookmark_resolution_failed: ") + failure.what();
        }
        if (resolution) {
          resolved = true;
          status.path = standardizedFolderPath(resolution->path);
          status.bookmarkStale = resolution->stale;
          bool held = false;
          {
            std::lock_guard guard(lock_);
            held = activeSecurityScopedPaths_.contains(status.path);
          }
          if (!held && bookmarks_.startAccessing(status.path)) {
            std::lock_guard guard(lock_);
            activeSecurityScopedPaths_.insert(status.path);
            held = true;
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
      serve = checkPlainRoot(status);
    } else {
      if (resolved) tellOfStaleBookmark(status);
      serve = status.securityScopedAccessActive && !status.bookmarkStale && !status.error;
      // The bookmark vouches for the folder, not for the links on the way to it: the hold walks
      // them as it walks a plain path's, and a refusal there is told here, where it has a status.
      if (serve) serve = !refusedOnItsPath(status, roots_.openAlongShape(status.path));
    }
    if (serve) served.push_back(status.path);
    statuses.push_back(std::move(status));
  }

  std::lock_guard guard(lock_);
  statuses_ = std::move(statuses);
  return served;
}

bool SelectedRootAccessManager::checkPlainRoot(SelectedRootAccessStatus& status) {
  const PathShape::Opened opened = roots_.openAlongShape(status.path);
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
