#include "agent/files/LanMoveFileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/files/RootDirectories.h"

namespace kestrova {

namespace {

// Every step reaches its entries through their folders as opened beneath the served root, so a
// link on the way or a root swapped meanwhile can never move anything in or out of the root.
class SystemMoveFileSystem final : public LanMoveFileSystem {
 public:
  bool exists(const std::filesystem::path& path) override {
    RootDirectories::shared().checkInPlace(path);
    std::error_code error;
    return std::filesystem::exists(path, error);
  }
  std::optional<ObjectIdentity> identity(const std::filesystem::path& path) override {
    const auto& roots = RootDirectories::shared();
    RootDirectory::Parent parent;
    try {
      parent = roots.parentOf(path);
    } catch (const std::system_error& failure) {
      if (failure.code().value() == ENOENT) return std::nullopt;  // a folder on the way is gone
      throw;
    }
    struct stat info {};
    if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw std::system_error(errno, std::generic_category(), "look at " + roots.shownName(path));
    }
    return ObjectIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }
  ExclusiveRename::Outcome renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const auto& roots = RootDirectories::shared();
    const auto source = roots.parentOf(from);
    const auto target = roots.parentOf(to);
    if (::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return ExclusiveRename::Outcome::renamed;
    }
    if (errno == EEXIST) return ExclusiveRename::Outcome::destinationExists;
    // A file system without the flag: the path-based rename has its own fallback.
    if (errno == EINVAL) return ExclusiveRename::rename(from, to);
    throw std::system_error(errno, std::generic_category(),
                            "rename " + roots.shownName(from) + " to " + roots.shownName(to));
  }
};

}  // namespace

LanMoveFileSystem& LanMoveFileSystem::system() {
  static SystemMoveFileSystem instance;
  return instance;
}

}  // namespace kestrova
