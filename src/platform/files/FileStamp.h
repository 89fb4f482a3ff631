#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrova {

// The lstat facts of one path at one moment, used to tell whether anyone touched a file between two
// looks: a rename over it changes the inode, a write the size or modification time, a chmod, chown
// or attribute change the status-change time. Two looks are equal when both found nothing or all
// seven values agree.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  // The stamp of `path` itself (a symbolic link is not followed); nothing when lstat fails for any
  // reason. Never throws.
  static std::optional<FileStamp> of(const std::filesystem::path& path);
  // The stamp of what `path` names, following symbolic links; nothing when stat fails. Never throws.
  static std::optional<FileStamp> ofTarget(const std::filesystem::path& path);

  // A non-negative 63-bit digest of the inode, size and both times to the nanosecond (not the
  // device, which may be numbered anew after a remount): equal stamps give equal numbers, and any
  // change of those values gives another one but for a chance of one in 2^63. Stable across runs.
  std::int64_t fingerprint() const;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

}  // namespace kestrova
