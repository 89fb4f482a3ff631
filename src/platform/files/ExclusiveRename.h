#pragma once

#include <filesystem>

namespace kestrova {

// A rename that never replaces what is at the destination, whatever that is (a dangling symbolic
// link included). Used to put a finished temporary file under its final name.
class ExclusiveRename {
 public:
  enum class Outcome { renamed, destinationExists };

  // Moves `from` to `to` in one step with renameat2(RENAME_NOREPLACE). Where the file system does
  // not offer that flag (EINVAL) and `from` is a regular file, falls back to renameByLink. Answers
  // destinationExists (EEXIST) and leaves both paths as they were; throws std::system_error for any
  // other failure.
  static Outcome rename(const std::filesystem::path& from, const std::filesystem::path& to);

  // The fallback for file systems without RENAME_NOREPLACE: link(2) refuses an existing destination
  // just as the flag does, then `from` is unlinked. Regular files only (EINVAL otherwise, nothing
  // done). When the unlink fails the new link is taken back before the error is thrown, so the
  // entry is never left under both names.
  static Outcome renameByLink(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace kestrova
