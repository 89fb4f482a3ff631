#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// A saved reference to a folder, so that a folder chosen once can be found again later: the
// folder's absolute path and the device and inode it had when the bookmark was made. The bytes are
// a small compact JSON object:
//   {"device":<uint64>,"inode":<uint64>,"path":"<absolute path>"}
// A bookmark resolves to its path as long as a folder is there; when that folder is not the one
// that was bookmarked (another device or inode), the resolution is reported stale.
struct FolderBookmark {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  struct Resolution {
    std::string path;
    bool stale = false;
  };

  // Bookmarks the folder at `folder`, which must be absolute. Throws std::system_error when it
  // cannot be examined or is not a folder (ENOTDIR).
  static FolderBookmark make(const std::filesystem::path& folder);

  Bytes encoded() const;

  // Throws std::system_error: EINVAL for bytes that are not a folder bookmark, the stat error when
  // nothing can be examined at the path, ENOTDIR when something other than a folder is there.
  static Resolution resolve(ByteView data);
};

}  // namespace kestrova
