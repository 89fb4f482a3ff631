#include "platform/files/FileStamp.h"

#include <sys/stat.h>

namespace kestrova {

std::optional<FileStamp> FileStamp::of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{
      .device = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::int64_t>(info.st_size),
      .modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
      .modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
      .changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec),
      .changedNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec),
  };
}

}  // namespace kestrova
