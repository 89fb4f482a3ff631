/*
 * Answers status polls from one in-memory entry, comparing the source file's present modification
 * time and size with those stored beside the facts. A poll takes the key first, then returns the
 * entry on a match or rebuilds and replaces it. A completed refresh writes its own counts into the
 * same entry, under the key of the file that polls check. One mutex guards the entry and the
 * decode counter.
 */
#include "agent/server/LanStatusSnapshotCache.h"

#include <algorithm>
#include <system_error>

#include "agent/common/AgentStatus.h"
#include "agent/server/LanFileAPIServerError.h"
#include "platform/files/WholeFile.h"

namespace kestrova {

LanStatusSnapshotCache::LanStatusSnapshotCache(std::optional<std::filesystem::path> agentStatusFile,
                                               std::filesystem::path snapshotDirectory)
    : agentStatusFile_(std::move(agentStatusFile)), snapshotDirectory_(std::move(snapshotDirectory)) {}

StatusSnapshotCache LanStatusSnapshotCache::keyOf(const std::filesystem::path& file, std::error_code& error) const {
  StatusSnapshotCache key;
  if (const auto status = FileStatus::read(file, true, error)) {
    key.modifiedAt = status->modified;
    key.fileSize = status->size;
  }
  return key;
}

StatusSnapshotPayload LanStatusSnapshotCache::cachedStatusSnapshot() {
  return agentStatusFile_ ? fromStatusFile() : fromSnapshotFile();
}

StatusSnapshotPayload LanStatusSnapshotCache::fromStatusFile() {
  std::error_code ignored;  // an unreadable status gives an empty key; the read below reports why
  // Taken before the contents are read: if the file changes in between, newer facts sit under the
  // older key and the next poll rebuilds. Taken afterwards, the key could pin old facts to the new
  // file.
  StatusSnapshotCache fresh = keyOf(*agentStatusFile_, ignored);
  {
    std::lock_guard guard(lock_);
    if (entry_ && entry_->hasSameKey(fresh)) return entry_->payload;
    // Counts attempts, so a read or decode that throws below is included.
    ++statusFileDecodes_;
  }

  const AgentStatus document = AgentStatus::decode(WholeFile::read(*agentStatusFile_));
  // Throwing before the store leaves the old entry and its key in place, so the next poll tries
  // the file again.
  if (!document.providerSnapshot) throw LanFileAPIServerError::statusSnapshotUnavailable();
  fresh.payload.itemCount = document.providerSnapshot->itemCount;
  fresh.payload.generatedAt = document.providerSnapshot->generatedAt;
  fresh.payload.agentHeartbeatAt = document.lastHeartbeatAt;
  fresh.payload.selectedRootCount = static_cast<std::int64_t>(document.selectedRoots.size());
  fresh.payload.rootAccess = document.rootAccess;

  std::lock_guard guard(lock_);
  entry_ = fresh;
  return fresh.payload;
}

StatusSnapshotPayload LanStatusSnapshotCache::fromSnapshotFile() {
  std::error_code error;
  const auto snapshotFile = snapshotDirectory_ / snapshotFileName;
  StatusSnapshotCache fresh = keyOf(snapshotFile, error);
  if (!fresh.modifiedAt) {
    throw std::system_error(error ? error : std::make_error_code(std::errc::io_error), snapshotFile.string());
  }

  // Held from the comparison to the store, so the item count carried over comes from the entry
  // being replaced.
  std::lock_guard guard(lock_);
  if (entry_ && entry_->hasSameKey(fresh)) return entry_->payload;
  // The item count only ever comes from a refresh; a changed file carries it over.
  fresh.payload.itemCount = entry_ ? entry_->payload.itemCount : 0;
  fresh.payload.generatedAt = fresh.modifiedAt->date();
  entry_ = fresh;
  return fresh.payload;
}

void LanStatusSnapshotCache::updateStatusCacheAfterRefresh(const ProviderSnapshotStatus& refreshed) {
  std::error_code ignored;
  StatusSnapshotCache fresh = keyOf(agentStatusFile_ ? *agentStatusFile_ : snapshotDirectory_ / snapshotFileName, ignored);
  fresh.payload.itemCount = refreshed.itemCount;
  fresh.payload.generatedAt = refreshed.generatedAt;
  fresh.payload.selectedRootCount = refreshed.rootCount;

  if (agentStatusFile_) {
    try {
      const AgentStatus document = AgentStatus::decode(WholeFile::read(*agentStatusFile_));
      fresh.payload.agentHeartbeatAt = document.lastHeartbeatAt;
      // With 2 roots in the status file and 3 in the refresh this gives 3; with 5 and 3 it gives
      // 5.
      fresh.payload.selectedRootCount =
          std::max(static_cast<std::int64_t>(document.selectedRoots.size()), refreshed.rootCount);
      fresh.payload.rootAccess = document.rootAccess;
    } catch (const std::exception&) {
      // The refresh's own numbers stand; a status file that cannot be read adds nothing.
    }
  }

  std::lock_guard guard(lock_);
  entry_ = fresh;
}

void LanStatusSnapshotCache::clear() {
  // Without a status file this also drops the count to carry over: after 120 items, the next poll
  // reports 0 until a refresh stores a count.
  std::lock_guard guard(lock_);
  entry_.reset();
}

std::optional<StatusSnapshotCache> LanStatusSnapshotCache::entry() const {
  std::lock_guard guard(lock_);
  return entry_;
}

int LanStatusSnapshotCache::statusFileDecodes() const {
  std::lock_guard guard(lock_);
  return statusFileDecodes_;
}

}  // namespace kestrova
