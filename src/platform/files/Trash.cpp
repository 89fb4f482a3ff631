#include "platform/files/Trash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/defaults/UserDefaults.h"
#include "platform/files/ExclusiveRename.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr int maximumAttempts = 10000;

[[noreturn]] void failTrash(int code, const std::string& step, const fs::path& path) {
  throw std::system_error(code, std::generic_category(), step + " " + path.string());
}

struct stat statusOf(const fs::path& path, bool followLinks) {
  struct stat info {};
  const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) failTrash(errno, followLinks ? "stat" : "lstat", path);
  return info;
}

// The device of `path`, or of its nearest existing folder above when it does not exist yet.
dev_t deviceOf(fs::path path) {
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return info.st_dev;
    if (!path.has_relative_path()) failTrash(errno, "stat", path);
    path = path.parent_path();
  }
}

fs::path realFolder(const fs::path& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) failTrash(errno, "realpath", folder);
  return fs::path(resolved);
}

void makePrivateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) failTrash(errno, "mkdir", folder);
  const struct stat info = statusOf(folder, false);
  if (!S_ISDIR(info.st_mode)) failTrash(ENOTDIR, "trash folder", folder);
}

void writeTrashInfo(int fd, const std::string& text, const fs::path& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      failTrash(errno, "write", path);
    }
    written += static_cast<std::size_t>(result);
  }
  if (::fsync(fd) != 0) failTrash(errno, "fsync", path);
}

std::string localDateTime(Date date) {
  const std::time_t seconds = static_cast<std::time_t>(dates::wholeSecondsSince1970(date));
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return std::string(text, length);
}

}  // namespace

Trash::Trash(fs::path homeTrash, uid_t uid) : homeTrash_(std::move(homeTrash)), uid_(uid) {}

fs::path Trash::homeTrashOfCurrentUser() { return UserDefaultsFolders::fromEnvironment().dataHome / "Trash"; }

fs::path Trash::topDirectory(const fs::path& folder) {
  fs::path current = realFolder(folder);
  const dev_t device = statusOf(current, true).st_dev;
  while (current.has_relative_path()) {
    const fs::path parent = current.parent_path();
    if (statusOf(parent, true).st_dev != device) break;
    current = parent;
  }
  return current;
}

std::string Trash::percentEncoded(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '_' || byte == '.' || byte == '~' || byte == '/';
    if (kept) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string Trash::trashInfo(std::string_view path, Date deletedAt) {
  return "[Trash Info]\nPath=" + percentEncoded(path) + "\nDeletionDate=" + localDateTime(deletedAt) + "\n";
}

std::string Trash::candidateName(const std::string& name, int attempt) {
  if (attempt <= 1) return name;
  const auto dot = name.rfind('.');
  const std::string suffix = " " + std::to_string(attempt);
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

fs::path Trash::trashOfMount(const fs::path& topDirectory) const {
  const std::string uid = std::to_string(uid_);
  // The shared folder counts only when an administrator made it safe: a real folder, sticky.
  const fs::path shared = topDirectory / ".Trash";
  struct stat info {};
  if (::lstat(shared.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) {
    try {
      const fs::path own = shared / uid;
      makePrivateFolder(own);
      return own;
    } catch (const std::system_error&) {
      // Unusable for this user: the per-user folder beside it serves instead.
    }
  }
  const fs::path own = topDirectory / (".Trash-" + uid);
  makePrivateFolder(own);
  if (statusOf(own, false).st_uid != uid_) failTrash(EPERM, "trash folder of another user", own);
  return own;
}

fs::path Trash::moveToTrash(const fs::path& item, Date deletedAt) {
  if (!item.has_filename()) failTrash(EINVAL, "move to trash", item);
  const fs::path folder = realFolder(item.has_parent_path() ? item.parent_path() : fs::path("."));
  const fs::path original = folder / item.filename();
  const dev_t device = statusOf(original, false).st_dev;

  fs::create_directories(homeTrash_);
  if (deviceOf(homeTrash_) == device) return moveInto(homeTrash_, original, original.string(), deletedAt);

  fs::path mountTrash;
  fs::path top;
  try {
    top = topDirectory(folder);
    mountTrash = trashOfMount(top);
  } catch (const std::system_error& mountFailure) {
    // No trash on the item's own file system: the home trash is the last place left, and a rename
    // across file systems fails there with EXDEV, which tells the caller the trash is unavailable.
    const std::string why = mountFailure.what();
    try {
      return moveInto(homeTrash_, original, original.string(), deletedAt);
    } catch (const std::system_error& homeFailure) {
      std::throw_with_nested(
          std::system_error(homeFailure.code(), "no trash for " + original.string() + " (" + why + ")"));
    }
  }
  return moveInto(mountTrash, original, original.lexically_relative(top).string(), deletedAt);
}

fs::path Trash::moveInto(const fs::path& trash, const fs::path& item, const std::string& infoPath, Date deletedAt) {
  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  makePrivateFolder(trash);
  makePrivateFolder(files);
  makePrivateFolder(info);
  const std::string contents = trashInfo(infoPath, deletedAt);
  const std::string name = item.filename().string();
  for (int attempt = 1; attempt <= maximumAttempts; ++attempt) {
    const std::string trashName = candidateName(name, attempt);
    const fs::path infoFile = info / (trashName + ".trashinfo");
    const int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      failTrash(errno, "create", infoFile);
    }
    const fs::path destination = files / trashName;
    try {
      {
        const FileDescriptor owned(fd);
        writeTrashInfo(fd, contents, infoFile);
      }
      if (ExclusiveRename::rename(item, destination) == ExclusiveRename::Outcome::renamed) return destination;
    } catch (...) {
      ::unlink(infoFile.c_str());
      throw;
    }
    // A stray entry under that name without an info file: leave it and take the next name.
    ::unlink(infoFile.c_str());
  }
  failTrash(EEXIST, "no free name in the trash for", item);
}

}  // namespace kestrova
