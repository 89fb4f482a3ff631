#pragma once

#include <filesystem>
#include <sys/types.h>

namespace kestrova {

// Creates folders the way the agent needs its private ones.
class FolderMaker {
 public:
  // Creates `folder` and every missing ancestor with `mode` (less the process umask). Folders
  // that already exist keep their mode; an existing folder is no error. Throws std::system_error
  // naming the folder that could not be created, also when a non-folder is in the way.
  static void createWithParents(const std::filesystem::path& folder, mode_t mode);
};

}  // namespace kestrova
