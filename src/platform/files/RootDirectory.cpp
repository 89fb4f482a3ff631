#include "platform/files/RootDirectory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files/ServedDiskStep.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuseBeneath(int error, std::string_view what) {
  throw std::system_error(error, std::generic_category(), std::string(what));
}

// The names of `relative`, "." steps dropped. ".." and absolute names are refused before any
// resolution, so both walks refuse them alike (the kernel would allow a ".." that stays inside).
std::vector<std::string> beneathNames(const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    refuseBeneath(EXDEV, "absolute name beneath a root");
  }
  std::vector<std::string> names;
  for (const auto& piece : relative) {
    const std::string name = piece.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") refuseBeneath(EXDEV, "\"..\" beneath a root");
    names.push_back(name);
  }
  return names;
}

long openat2Call(int folder, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Each call renews the step it is made in: a walk on a slow disk moves on at every answer.
  return ServedDiskStep::answered(::syscall(SYS_openat2, folder, path, &how, sizeof how));
}

int openWithKernel(int root, const std::vector<std::string>& names, int flags, mode_t mode) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : "/") + name;
  if (joined.empty()) joined = ".";
  for (int attempt = 0;; ++attempt) {
    const long fd = openat2Call(root, joined.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere on the mount raced the resolution; the kernel asks for a retry.
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR) continue;
    return -1;
  }
}

int openatRetrying(int folder, const char* name, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ServedDiskStep::answered(::openat(folder, name, flags | O_CLOEXEC, mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A step that is a link is ELOOP whatever the open said about it (O_DIRECTORY says ENOTDIR).
int loopWhenLink(int folder, const std::string& name, int error) {
  struct stat info {};
  if (ServedDiskStep::answered(::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW)) == 0 && S_ISLNK(info.st_mode)) {
    return ELOOP;
  }
  return error;
}

int openStepwise(int root, const std::vector<std::string>& names, int flags, mode_t mode) {
  if (names.empty()) return openatRetrying(root, ".", flags, mode);
  FileDescriptor current;
  int folder = root;
  for (std::size_t at = 0; at + 1 < names.size(); ++at) {
    const int next = openatRetrying(folder, names[at].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0) {
      errno = loopWhenLink(folder, names[at], errno);
      return -1;
    }
    current = FileDescriptor(next);
    folder = next;
  }
  const int fd = openatRetrying(folder, names.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) errno = errno == ENOTDIR ? loopWhenLink(folder, names.back(), errno) : errno;
  return fd;
}

}  // namespace

std::shared_ptr<RootDirectory> RootDirectory::open(const fs::path& folder) {
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open root folder");
  return adopt(FileDescriptor(fd), folder);
}

std::shared_ptr<RootDirectory> RootDirectory::adopt(FileDescriptor folder, const fs::path& path) {
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "examine root folder");
  return std::make_shared<RootDirectory>(std::move(folder), path, info.st_dev, info.st_ino);
}

bool RootDirectory::stillInPlace() const {
  if (swapped()) return false;
  struct stat info {};
  return ServedDiskStep::answered(::stat(path_.c_str(), &info)) == 0 && S_ISDIR(info.st_mode) && info.st_dev == device_ &&
         info.st_ino == inode_;
}

FileDescriptor RootDirectory::openBeneath(const fs::path& relative, int flags, mode_t mode, Walk walk) const {
  if (swapped()) refuseBeneath(ESTALE, "root folder was swapped");
  const auto names = beneathNames(relative);
  if (walk == Walk::automatic) {
    std::size_t length = 0;
    for (const auto& name : names) length += name.size() + 1;
    // The kernel takes at most PATH_MAX in one go; the stepwise walk has no limit on depth.
    walk = kernelResolvesBeneath() && length < PATH_MAX ? Walk::kernel : Walk::stepwise;
  }
  const int fd = walk == Walk::kernel ? openWithKernel(fd_.get(), names, flags, mode)
                                      : openStepwise(fd_.get(), names, flags, mode);
  if (fd < 0) refuseBeneath(errno, "open beneath root");
  return FileDescriptor(fd);
}

RootDirectory::Parent RootDirectory::parentOf(const fs::path& relative, Walk walk) const {
  auto names = beneathNames(relative);
  if (names.empty()) refuseBeneath(EINVAL, "the root has no parent beneath it");
  std::string name = std::move(names.back());
  names.pop_back();
  fs::path folder;
  for (const auto& step : names) folder /= step;
  return Parent{openBeneath(folder, O_RDONLY | O_DIRECTORY, 0, walk), std::move(name)};
}

void RootDirectory::makeFoldersBeneath(const fs::path& relative) const {
  if (swapped()) refuseBeneath(ESTALE, "root folder was swapped");
  FileDescriptor current;
  int folder = fd_.get();
  for (const auto& name : beneathNames(relative)) {
    int next = openatRetrying(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0 && errno == ENOENT) {
      // EEXIST: made meanwhile by someone else, which is as good.
      if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) refuseBeneath(errno, "make folder beneath root");
      next = openatRetrying(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    }
    if (next < 0) refuseBeneath(loopWhenLink(folder, name, errno), "make folder beneath root");
    current = FileDescriptor(next);
    folder = next;
  }
}

bool RootDirectory::kernelResolvesBeneath() {
  static const bool offered = [] {
    const long fd = openat2Call(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) ::close(static_cast<int>(fd));
    // RESOLVE_BENEATH refuses "/" with EXDEV where openat2 exists; ENOSYS or a filter's EPERM
    // where it does not.
    return fd >= 0 || errno == EXDEV;
  }();
  return offered;
}

}  // namespace kestrova
