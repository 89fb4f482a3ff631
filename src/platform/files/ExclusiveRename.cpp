/*
 * Moves an entry to a free name, first through the kernel's own no-replace rename and, when that
 * answers EINVAL, through a link followed by an unlink. An occupied destination is an ordinary
 * outcome on both routes, while other errors end in failExclusiveRename, which always throws.
 */
#include "platform/files/ExclusiveRename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrova {

namespace {

[[noreturn]] void failExclusiveRename(int code, const char* step, const std::filesystem::path& path) {
  throw std::system_error(code, std::generic_category(), std::string(step) + " " + path.string());
}

}  // namespace

ExclusiveRename::Outcome ExclusiveRename::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Outcome::renamed;
  const int code = errno;
  if (code == EEXIST) return Outcome::destinationExists;
  // EINVAL also stands for other refusals, such as moving a folder into itself; renameByLink turns
  // a folder away because it accepts regular files only.
  if (code == EINVAL) return renameByLink(from, to);
  failExclusiveRename(code, "renameat2", to);
}

ExclusiveRename::Outcome ExclusiveRename::renameByLink(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  struct stat info {};
  // lstat keeps a symbolic link from passing as the regular file it points to.
  if (::lstat(from.c_str(), &info) != 0) failExclusiveRename(errno, "lstat", from);
  if (!S_ISREG(info.st_mode)) failExclusiveRename(EINVAL, "rename by link", from);
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    if (code == EEXIST) return Outcome::destinationExists;
    failExclusiveRename(code, "link", to);
  }
  if (::unlink(from.c_str()) != 0) {
    // Kept before the second unlink, which may change errno, so that the exception tells why
    // `from` could not be removed.
    const int code = errno;
    ::unlink(to.c_str());
    failExclusiveRename(code, "unlink", from);
  }
  return Outcome::renamed;
}

}  // namespace kestrova
