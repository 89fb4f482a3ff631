#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/time/Date.h"

namespace kestrova {

// Removes abandoned upload staging files: entries of the uploads folder named "*.part" or
// "*.v3upload" (exact case) whose modification time lies strictly more than a day before `now`.
// Each entry is judged alone; nothing is reported and no failure stops the sweep. Two purges may
// overlap; the lock guards only the time of the last purge. Safe to call from any thread.
class StaleUploadPurge {
 public:
  static constexpr std::chrono::seconds ageLimit{86400};
  static constexpr std::chrono::seconds repurgeInterval{3600};

  explicit StaleUploadPurge(std::filesystem::path uploadsFolder) : uploadsFolder_(std::move(uploadsFolder)) {}

  // Notes `now` as the last purge, then sweeps; the number of entries removed. A folder that cannot
  // be listed (not made yet) gives 0. An entry whose time cannot be read counts as stale.
  std::size_t purgeStaleUploads(Date now);

  // For the chunk route: purges only when no purge ran yet or the last began at least an hour
  // before `now`. True when it purged.
  bool purgeStaleUploadsIfNeeded(Date now);

  std::optional<Date> lastUploadPurgeAt() const;
  const std::filesystem::path& uploadsFolder() const { return uploadsFolder_; }

 private:
  const std::filesystem::path uploadsFolder_;
  mutable std::mutex uploadPurgeLock_;
  std::optional<Date> lastUploadPurgeAt_;
};

}  // namespace kestrova
