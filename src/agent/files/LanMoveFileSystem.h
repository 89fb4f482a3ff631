#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files/ExclusiveRename.h"

namespace kestrova {

// The file-system steps of moves and renames, behind a seam: whether a name is taken, which object
// a name stands for and the rename that never replaces. A volume that ignores letter case answers
// these differently from the Linux file systems the agent runs on, and none can be mounted where
// the tests run, so the tests stand one in here.
class LanMoveFileSystem {
 public:
  struct ObjectIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ObjectIdentity&, const ObjectIdentity&) = default;
  };

  virtual ~LanMoveFileSystem() = default;

  // Whether anything exists at the path, links followed (a dangling link counts as nothing).
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Device and inode of the object the path names, a final link not followed; none when nothing is
  // there (nor any folder of that name on the way). Throws std::system_error when the path cannot be
  // reached as it is named: a link or a file where a folder on the way was (ELOOP, ENOTDIR), a
  // swapped root (ESTALE), or any other failure to look.
  virtual std::optional<ObjectIdentity> identity(const std::filesystem::path& path) = 0;
  // ExclusiveRename::rename: destinationExists when the target name is taken; throws
  // std::system_error for any other failure.
  virtual ExclusiveRename::Outcome renameExclusive(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) = 0;

  // The machine's own file system. Safe from any thread.
  static LanMoveFileSystem& system();
};

}  // namespace kestrova
