/*
 * Sweeps the uploads folder one level deep for old staging entries, either on demand or throttled
 * through the time of the last purge, which is noted before the sweep so that throttled calls
 * arriving during it skip their own.
 */
#include "agent/files/StaleUploadPurge.h"

#include <system_error>

#include <sys/stat.h>

namespace kestrova {
namespace {

// lstat: a link named like an upload is judged (and removed) as itself, never through its target.
Date modificationTime(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return Date::min();
  const auto since = std::chrono::seconds(status.st_mtim.tv_sec) +
                     std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(status.st_mtim.tv_nsec));
  return Date(std::chrono::duration_cast<std::chrono::microseconds>(since));
}

}  // namespace

std::size_t StaleUploadPurge::purgeStaleUploads(Date now) {
  {
    std::lock_guard guard(uploadPurgeLock_);
    lastUploadPurgeAt_ = now;
  }
  std::error_code error;
  std::filesystem::directory_iterator entries(uploadsFolder_, error);
  if (error) return 0;

  const Date cutoff = now - ageLimit;
  std::size_t removed = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto path = entries->path();
    const auto extension = path.extension();
    if (extension == ".part" || extension == ".v3upload") {
      std::error_code removeError;
      // Strictly older: an entry exactly 86400 s old stays. remove_all also takes a folder with
      // its contents, and returns 0 for an entry already gone, so one removed by an overlapping
      // purge is not counted here.
      if (modificationTime(path) < cutoff && std::filesystem::remove_all(path, removeError) > 0 && !removeError) ++removed;
    }
    if (error) break;
  }
  return removed;
}

bool StaleUploadPurge::purgeStaleUploadsIfNeeded(Date now) {
  {
    std::lock_guard guard(uploadPurgeLock_);
    if (lastUploadPurgeAt_ && now - *lastUploadPurgeAt_ < repurgeInterval) return false;
  }
  // Called with the lock released, since it takes the same non-recursive mutex itself.
  purgeStaleUploads(now);
  return true;
}

std::optional<Date> StaleUploadPurge::lastUploadPurgeAt() const {
  std::lock_guard guard(uploadPurgeLock_);
  return lastUploadPurgeAt_;
}

}  // namespace kestrova
