#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/time/Date.h"

namespace kestrova {

// A time stamp of the file system: whole seconds since 1970 and the nanoseconds past them (always
// 0 to 999 999 999, also before 1970).
struct FileTimestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // The time stamp as a Date; seconds beyond the years a Date can carry are clamped to its range.
  Date date() const;
  friend bool operator==(const FileTimestamp&, const FileTimestamp&) = default;
};

enum class FileType { regular, directory, symbolicLink, other };

// What statx(2) tells about one file-system object.
struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t device = 0;  // the device the object lives on (st_dev)
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  FileTimestamp modified;
  std::optional<FileTimestamp> birth;  // absent where the file system keeps no creation time

  // The status of `name` inside the open folder `folderFd` (or, with AT_FDCWD, of a path relative to
  // the working folder or absolute). A symbolic link is described itself unless `followLinks`.
  // On failure answers nothing and sets `error` to the errno of the call.
  static std::optional<FileStatus> read(int folderFd, const char* name, bool followLinks, std::error_code& error);
  static std::optional<FileStatus> read(const std::filesystem::path& path, bool followLinks, std::error_code& error);
};

}  // namespace kestrova
