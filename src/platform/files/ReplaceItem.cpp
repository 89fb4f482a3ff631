#include "platform/files/ReplaceItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files/FileDescriptor.h"
#include "platform/files/ServedDiskStep.h"

namespace kestrova {

namespace {

[[noreturn]] void failReplace(int code, const char* step, const std::string& name) {
  throw std::system_error(code, std::generic_category(), std::string(step) + " " + name);
}

constexpr std::string_view kUserNamespace = "user.";

// The origin's attributes are read through the path of its name in the held folder's descriptor:
// the l*xattr calls need no read access to the file and never follow a link at its name.
std::string pathThroughFolder(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

// The names of the origin's attributes, NUL-separated as listxattr gives them. A list that grows
// between the size query and the read (ERANGE) is asked for again.
std::vector<char> attributeNames(const std::string& origin, const std::string& shown) {
  for (;;) {
    const ssize_t size = ::llistxattr(origin.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return {};
      failReplace(errno, "listxattr", shown);
    }
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t read = ::llistxattr(origin.c_str(), names.data(), names.size());
    if (read >= 0) {
      names.resize(static_cast<std::size_t>(read));
      return names;
    }
    if (errno != ERANGE) failReplace(errno, "listxattr", shown);
  }
}

std::vector<char> attributeValue(const std::string& origin, const char* name, const std::string& shown) {
  for (;;) {
    const ssize_t size = ::lgetxattr(origin.c_str(), name, nullptr, 0);
    if (size < 0) failReplace(errno, "getxattr", shown);
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t read = ::lgetxattr(origin.c_str(), name, value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<std::size_t>(read));
      return value;
    }
    if (errno != ERANGE) failReplace(errno, "getxattr", shown);
  }
}

void copyUserAttributes(const std::string& origin, const std::string& shown, int replacementFd,
                        const std::string& replacement) {
  const auto names = attributeNames(origin, shown);
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    const std::size_t length = ::strnlen(name, names.size() - at);
    at += length + 1;
    if (std::string_view(name, length).substr(0, kUserNamespace.size()) != kUserNamespace) continue;
    const auto value = attributeValue(origin, name, shown);
    if (::fsetxattr(replacementFd, name, value.data(), value.size(), 0) != 0) failReplace(errno, "setxattr", replacement);
  }
}

}  // namespace

void ReplaceItem::replace(const std::filesystem::path& origin, const std::filesystem::path& replacement) {
  if (origin.parent_path() != replacement.parent_path()) failReplace(EXDEV, "replace", origin.string());
  const std::filesystem::path folder = origin.parent_path();
  const FileDescriptor folderFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd.valid()) failReplace(errno, "open folder", folder.string());
  try {
    replaceIn(folderFd.get(), origin.filename().string(), replacement.filename().string());
  } catch (const std::system_error& failure) {
    // The path form names the whole path, as its callers always had it.
    throw std::system_error(failure.code(), std::string(failure.what()) + " in " + folder.string());
  }
}

void ReplaceItem::replaceIn(int folder, const std::string& originName, const std::string& replacementName) {
  // Each call renews the step it is made in: on a slow disk the replace moves on at every answer.
  using Step = ServedDiskStep;
  struct stat info {};
  if (Step::answered(::fstatat(folder, originName.c_str(), &info, AT_SYMLINK_NOFOLLOW)) != 0) {
    failReplace(errno, "lstat", originName);
  }
  if (S_ISLNK(info.st_mode)) failReplace(ELOOP, "replace", originName);
  if (!S_ISREG(info.st_mode)) failReplace(EINVAL, "replace", originName);

  FileDescriptor fd(Step::answered(::openat(folder, replacementName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)));
  if (!fd.valid()) failReplace(errno, "open", replacementName);
  struct stat replacementInfo {};
  if (Step::answered(::fstat(fd.get(), &replacementInfo)) != 0) failReplace(errno, "stat", replacementName);
  if (!S_ISREG(replacementInfo.st_mode)) failReplace(EINVAL, "replace with", replacementName);

  // Owner before mode: a chown clears set-user-ID and set-group-ID bits that the chmod then restores.
  if (Step::answered(::fchown(fd.get(), info.st_uid, info.st_gid)) != 0 && errno != EPERM) {
    failReplace(errno, "chown", replacementName);
  }
  if (Step::answered(::fchmod(fd.get(), info.st_mode & 07777)) != 0) failReplace(errno, "chmod", replacementName);
  copyUserAttributes(pathThroughFolder(folder, originName), originName, fd.get(), replacementName);
  Step::renew();
  if (Step::answered(::fsync(fd.get())) != 0) failReplace(errno, "fsync", replacementName);
  fd.reset();

  if (Step::answered(::renameat(folder, replacementName.c_str(), folder, originName.c_str())) != 0) {
    failReplace(errno, "rename", originName);
  }
  // The new bytes are in place; a folder that cannot be flushed (a failing disk) leaves the change
  // unsure to survive a crash, which is no success. EINVAL: this file system flushes no folder.
  if (Step::answered(::fsync(folder)) != 0 && errno != EINVAL) {
    failReplace(errno, "flush folder after replacing", originName);
  }
}

}  // namespace kestrova
