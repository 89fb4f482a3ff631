#include "agent/runtime/SelectedRootAccessManager.h"

#include <optional>

#include "platform/encoding/Base64.h"
#include "platform/files/FileStatus.h"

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
    if (!hasBookmark && !checkPlainRoot(status)) {
      statuses.push_back(std::move(status));
      continue;
    }
    if (!hasBookmark || (status.securityScopedAccessActive && !status.bookmarkStale && !status.error)) {
      served.push_back(status.path);
    }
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
    std::error_code error;
    if (const auto found = FileStatus::read(opened.folder.get(), ".", true, error)) folder = RootFolderPresence::of(*found);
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
  if (!opened.changedName.empty()) {
    if (log_) {
      log_(opened.changedName == status.path
               ? "root " + status.path + " was replaced by a symbolic link after it was first served; not following it"
               : "root " + status.path + ": " + opened.changedName +
                     " on its path was a folder when the root was first served and is now a symbolic link; not following it",
           "root-symlink-refused");
    }
    status.error = "root_replaced_by_symlink";
    return false;
  }
  if (replaced && log_) {
    log_("root " + status.path + " leads to another folder than before (device and inode changed); serving the folder there now",
         "root-folder-replaced");
  }
  return true;
}

std::vector<SelectedRootAccessStatus> SelectedRootAccessManager::statuses() const {
  std::lock_guard guard(lock_);
  return statuses_;
}

}  // namespace kestrova
