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

namespace kestrova {

namespace {

[[noreturn]] void failReplace(int code, const char* step, const std::filesystem::path& path) {
  throw std::system_error(code, std::generic_category(), std::string(step) + " " + path.string());
}

constexpr std::string_view kUserNamespace = "user.";

// The names of the origin's attributes, NUL-separated as listxattr gives them. A list that grows
// between the size query and the read (ERANGE) is asked for again.
std::vector<char> attributeNames(const std::filesystem::path& origin) {
  for (;;) {
    const ssize_t size = ::llistxattr(origin.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return {};
      failReplace(errno, "listxattr", origin);
    }
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t read = ::llistxattr(origin.c_str(), names.data(), names.size());
    if (read >= 0) {
      names.resize(static_cast<std::size_t>(read));
      return names;
    }
    if (errno != ERANGE) failReplace(errno, "listxattr", origin);
  }
}

std::vector<char> attributeValue(const std::filesystem::path& origin, const char* name) {
  for (;;) {
    const ssize_t size = ::lgetxattr(origin.c_str(), name, nullptr, 0);
    if (size < 0) failReplace(errno, "getxattr", origin);
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t read = ::lgetxattr(origin.c_str(), name, value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<std::size_t>(read));
      return value;
    }
    if (errno != ERANGE) failReplace(errno, "getxattr", origin);
  }
}

void copyUserAttributes(const std::filesystem::path& origin, int replacementFd,
                        const std::filesystem::path& replacement) {
  const auto names = attributeNames(origin);
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    const std::size_t length = ::strnlen(name, names.size() - at);
    at += length + 1;
    if (std::string_view(name, length).substr(0, kUserNamespace.size()) != kUserNamespace) continue;
    const auto value = attributeValue(origin, name);
    if (::fsetxattr(replacementFd, name, value.data(), value.size(), 0) != 0) failReplace(errno, "setxattr", replacement);
  }
}

void syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

void ReplaceItem::replace(const std::filesystem::path& origin, const std::filesystem::path& replacement) {
  struct stat info {};
  if (::lstat(origin.c_str(), &info) != 0) failReplace(errno, "lstat", origin);
  if (S_ISLNK(info.st_mode)) failReplace(ELOOP, "replace", origin);
  if (!S_ISREG(info.st_mode)) failReplace(EINVAL, "replace", origin);

  FileDescriptor fd(::open(replacement.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) failReplace(errno, "open", replacement);
  struct stat replacementInfo {};
  if (::fstat(fd.get(), &replacementInfo) != 0) failReplace(errno, "stat", replacement);
  if (!S_ISREG(replacementInfo.st_mode)) failReplace(EINVAL, "replace with", replacement);

  // Owner before mode: a chown clears set-user-ID and set-group-ID bits that the chmod then restores.
  if (::fchown(fd.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM) failReplace(errno, "chown", replacement);
  if (::fchmod(fd.get(), info.st_mode & 07777) != 0) failReplace(errno, "chmod", replacement);
  copyUserAttributes(origin, fd.get(), replacement);
  if (::fsync(fd.get()) != 0) failReplace(errno, "fsync", replacement);
  fd.reset();

  if (::rename(replacement.c_str(), origin.c_str()) != 0) failReplace(errno, "rename", origin);
  syncFolder(origin.parent_path());
}

}  // namespace kestrova
