#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

// A served folder held open by descriptor, so that everything below it is reached from the folder
// that was vetted when the root was resolved, not from whatever its path names later. Names are
// resolved beneath the descriptor with symbolic links refused on the way: a link (at any step, the
// last included), a ".." or an absolute name can never lead out of the folder, and a folder
// renamed or swapped for a link while a request runs cannot redirect it.
//
// The folder's path may itself be swapped (for a link to /etc, say). The descriptor then still
// names the original folder, so nothing outside it is ever reached; stillInPlace() tells callers
// that the path no longer leads to it, and markSwapped() makes every later operation refuse.
// Safe from any thread.
class RootDirectory {
 public:
  // How names are resolved: by the kernel (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or
  // one component at a time with openat(O_NOFOLLOW) where the kernel lacks openat2. automatic takes
  // the kernel's when it has it. Both refuse the same things with the same errno values.
  enum class Walk { automatic, kernel, stepwise };

  // Opens the folder at `folder` (absolute), following symbolic links as open(2) does. Throws
  // std::system_error with open's errno (ENOENT, ENOTDIR, EACCES, ...).
  static std::shared_ptr<RootDirectory> open(const std::filesystem::path& folder);
  // Holds `folder`, a folder opened O_RDONLY | O_DIRECTORY by the caller (along a PathShape, say),
  // as the root at `path`. Throws std::system_error when it cannot be examined.
  static std::shared_ptr<RootDirectory> adopt(FileDescriptor folder, const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  int fd() const { return fd_.get(); }

  // Whether the path still leads (following its links, as the kernel does) to the held folder, by
  // device and inode, and the root was not marked swapped. False for a folder swapped for a link
  // to another folder, re-created, or gone.
  bool stillInPlace() const;
  // From now on every operation below refuses with ESTALE.
  void markSwapped() { swapped_.store(true); }
  bool swapped() const { return swapped_.load(); }

  // Opens `relative` (names below the root; empty or "." is the root itself) with open(2) `flags`
  // and `mode`. Throws std::system_error: ELOOP for a symbolic link on the way or at the end, EXDEV
  // for ".." or an absolute name, ESTALE once the root was marked swapped, else open's errno.
  FileDescriptor openBeneath(const std::filesystem::path& relative, int flags, mode_t mode = 0,
                             Walk walk = Walk::automatic) const;

  // The folder that holds `relative`'s last name, opened beneath the root (O_DIRECTORY), and that
  // name; for *at(2) calls on the entry itself (lstat, unlink, rename, mkdir). EINVAL for the root
  // itself, else as openBeneath.
  struct Parent {
    FileDescriptor folder;
    std::string name;
  };
  Parent parentOf(const std::filesystem::path& relative, Walk walk = Walk::automatic) const;

  // Makes the folder `relative` and every missing folder above it (mode 0777 narrowed by the
  // umask), one step at a time beneath the root, never through a link (ELOOP); an existing folder
  // is no error. Throws std::system_error as openBeneath, or mkdir's errno.
  void makeFoldersBeneath(const std::filesystem::path& relative) const;

  // Whether this kernel offers openat2 with the flags above.
  static bool kernelResolvesBeneath();

  RootDirectory(FileDescriptor fd, std::filesystem::path path, std::uint64_t device, std::uint64_t inode)
      : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode) {}

 private:
  const FileDescriptor fd_;
  const std::filesystem::path path_;
  const std::uint64_t device_;
  const std::uint64_t inode_;
  std::atomic<bool> swapped_{false};
};

}  // namespace kestrova
