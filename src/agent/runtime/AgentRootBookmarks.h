#pragma once

#include <memory>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Bookmarks of served folders, as roots.json keeps them, and access to the folders they name.
class AgentRootBookmarks {
 public:
  struct Resolution {
    std::string path;  // absolute
    bool stale = false;
  };

  virtual ~AgentRootBookmarks() = default;

  // A bookmark of the folder at `folderPath` (absolute). Throws std::exception.
  virtual Bytes create(const std::string& folderPath) = 0;
  // The folder a bookmark names. Throws std::exception whose what() says why it failed.
  virtual Resolution resolve(ByteView bookmark) = 0;
  // Starts access to a resolved folder; false when the folder cannot be used.
  virtual bool startAccessing(const std::string& folderPath) = 0;

  // FolderBookmark records; access means the folder can be listed and entered. One for the process,
  // never destroyed: a look through a bookmark left on a disk that does not answer holds it, and
  // may end after main() has returned.
  static const std::shared_ptr<AgentRootBookmarks>& system();
};

}  // namespace kestrova
