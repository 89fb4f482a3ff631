/*
 * Asks statx for one object's type, identity, size and times and translates the answer into the
 * types of the header. Both read overloads end in the same call, the path form passing AT_FDCWD as
 * the folder. A failed call is reported through the error code, and a success clears it, so a
 * caller may reuse one variable for several reads.
 */
#include "platform/files/FileStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

namespace kestrova {
namespace {

// Date counts microseconds in an int64; keep a margin so adding the fraction cannot overflow.
constexpr std::int64_t kLargestSeconds = INT64_MAX / 1'000'000 - 1;

FileType typeOf(std::uint16_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symbolicLink;
  return FileType::other;
}

FileTimestamp timestampOf(const struct statx_timestamp& stamp) { return FileTimestamp{stamp.tv_sec, stamp.tv_nsec}; }

}  // namespace

Date FileTimestamp::date() const {
  // Clamping has to come before the multiplication, which could otherwise overflow. The fraction
  // counts forward before 1970 too: -1 seconds with 500 000 000 nanoseconds give -1 000 000 + 500
  // 000 = -500 000 microseconds.
  const std::int64_t clamped = std::clamp(seconds, -kLargestSeconds, kLargestSeconds);
  return Date(std::chrono::microseconds(clamped * 1'000'000 + nanoseconds / 1000));
}

std::optional<FileStatus> FileStatus::read(int folderFd, const char* name, bool followLinks, std::error_code& error) {
  struct statx info {};
  const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  const unsigned mask = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  if (::statx(folderFd, name, flags, mask, &info) != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  error.clear();
  FileStatus status;
  status.type = typeOf(info.stx_mode);
  status.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  status.inode = info.stx_ino;
  // stx_size is unsigned, so a size above INT64_MAX is capped instead of turning negative in the
  // cast.
  status.size = static_cast<std::int64_t>(std::min<std::uint64_t>(info.stx_size, INT64_MAX));
  status.modified = timestampOf(info.stx_mtime);
  // statx can succeed without supplying a birth time; the returned mask tells, and without this
  // test a missing one would read as 1970.
  if ((info.stx_mask & STATX_BTIME) != 0) status.birth = timestampOf(info.stx_btime);
  return status;
}

std::optional<FileStatus> FileStatus::read(const std::filesystem::path& path, bool followLinks,
                                           std::error_code& error) {
  return read(AT_FDCWD, path.c_str(), followLinks, error);
}

}  // namespace kestrova
