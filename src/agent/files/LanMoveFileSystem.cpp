#include "agent/files/LanMoveFileSystem.h"

#include "platform/files/FileStatus.h"

namespace kestrova {

namespace {

class SystemMoveFileSystem final : public LanMoveFileSystem {
 public:
  bool exists(const std::filesystem::path& path) override {
    std::error_code error;
    return std::filesystem::exists(path, error);
  }
  std::optional<ObjectIdentity> identity(const std::filesystem::path& path) override {
    std::error_code error;
    const auto status = FileStatus::read(path, false, error);
    if (!status) return std::nullopt;
    return ObjectIdentity{status->device, status->inode};
  }
  ExclusiveRename::Outcome renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ExclusiveRename::rename(from, to);
  }
};

}  // namespace

LanMoveFileSystem& LanMoveFileSystem::system() {
  static SystemMoveFileSystem instance;
  return instance;
}

}  // namespace kestrova
