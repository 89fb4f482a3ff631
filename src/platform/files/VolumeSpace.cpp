/*
 * Asks statvfs about a path and climbs from parent to parent until one answers, turning the result
 * into a saturated signed byte count.
 */
#include "platform/files/VolumeSpace.h"

#include <sys/statvfs.h>

#include <limits>
#include <system_error>

namespace kestrova {

std::optional<std::int64_t> VolumeSpace::availableBytes(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path current = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  current = current.lexically_normal();
  for (;;) {
    struct statvfs info {};
    if (::statvfs(current.c_str(), &info) == 0) {
      // statvfs counts f_bavail in units of f_frsize (f_bsize is only the preferred I/O size).
      std::uint64_t bytes = 0;
      // Both the 64-bit product and its fit into a signed result are checked, so a huge volume
      // reports the maximum rather than a negative number.
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize),
                                 &bytes) ||
          bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
      return static_cast<std::int64_t>(bytes);
    }
    std::filesystem::path parent = current.parent_path();
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

}  // namespace kestrova
