/*
 * Makes and resolves root bookmarks through FolderBookmark and tests folder access with access(2),
 * which goes by the process's real user ID.
 */
#include "agent/runtime/AgentRootBookmarks.h"

#include <unistd.h>

#include "platform/files/FolderBookmark.h"

namespace kestrova {
namespace {

class SystemRootBookmarks final : public AgentRootBookmarks {
 public:
  Bytes create(const std::string& folderPath) override { return FolderBookmark::make(folderPath).encoded(); }

  Resolution resolve(ByteView bookmark) override {
    const FolderBookmark::Resolution resolution = FolderBookmark::resolve(bookmark);
    return Resolution{resolution.path, resolution.stale};
  }

  bool startAccessing(const std::string& folderPath) override {
    return ::access(folderPath.c_str(), R_OK | X_OK) == 0;
  }
};

}  // namespace

const std::shared_ptr<AgentRootBookmarks>& AgentRootBookmarks::system() {
  // Only the pointer is static, so no destructor runs at exit; the language makes the first call's
  // initialisation safe against concurrent callers.
  static const auto* const bookmarks = new std::shared_ptr<AgentRootBookmarks>(std::make_shared<SystemRootBookmarks>());
  return *bookmarks;
}

}  // namespace kestrova
