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
  std::error_code error;
  const auto itself = FileStatus::read(status.path, false, error);
  std::optional<RootFolderPresence::Identity> link;
  std::optional<RootFolderPresence::Identity> folder;
  if (itself && itself->type == FileType::symbolicLink) {
    link = RootFolderPresence::of(*itself);
    folder = RootFolderPresence::folderAt(status.path);
  } else if (itself && itself->type == FileType::directory) {
    folder = RootFolderPresence::of(*itself);
  }

  bool refused = false;
  bool replaced = false;
  {
    std::lock_guard guard(lock_);
    const auto [pin, first] = plainRootPins_.try_emplace(status.path, PlainRootPin{link, folder});
    if (!first && link && link != pin->second.link) {
      refused = true;
    } else if (!first) {
      replaced = folder && pin->second.folder && folder != pin->second.folder;
      // A real folder in place of the first link: a link put back later is not the pinned one.
      if (!link && folder) pin->second.link.reset();
      if (folder) pin->second.folder = folder;
    }
  }
  if (refused) {
    if (log_) {
      log_("root " + status.path + " was replaced by a symbolic link after it was first served; not following it",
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
