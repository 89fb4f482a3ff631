#pragma once

#include <filesystem>
#include <string>

namespace kestrova {

// Puts new contents in place of a file in one step while keeping what describes the file: the
// replacement, a finished file beside the origin, first takes the origin's permission bits, owner
// and group, and "user." extended attributes, is flushed to disk, and is then renamed over the
// origin; the folder is flushed so the rename survives a crash. A reader of the origin path sees
// the old bytes or the new, never a mix. Attributes of other namespaces (security, trusted, ACLs)
// are not copied.
class ReplaceItem {
 public:
  // `origin` must be a regular file (a symbolic link is refused with ELOOP, anything else with
  // EINVAL), `replacement` a regular file in the same folder. Afterwards `origin` holds the
  // replacement's bytes and `replacement` no longer exists. An owner that cannot be given (EPERM:
  // the origin belongs to another user) is left as it is; every other failure throws
  // std::system_error naming the step, and leaves the origin untouched; but for a failed flush of
  // the folder after the rename, thrown with the origin already holding the new bytes.
  static void replace(const std::filesystem::path& origin, const std::filesystem::path& replacement);

  // The same for two names in the open folder `folder`, which is used as it is: nothing on the
  // way to it is looked up again, so a link or a swapped folder above cannot redirect the step.
  // Failures name the origin by its name only.
  static void replaceIn(int folder, const std::string& originName, const std::string& replacementName);
};

}  // namespace kestrova
