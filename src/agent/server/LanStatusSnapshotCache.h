#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "agent/common/ProviderSnapshotStatus.h"
#include "agent/server/StatusSnapshotPayload.h"
#include "platform/files/FileStatus.h"

namespace kestrova {

// One cached set of snapshot facts with the key of the file they were made from. Two keys are
// equal when both parts are; an unreadable part (none) equals only another unreadable part.
struct StatusSnapshotCache {
  std::optional<FileTimestamp> modifiedAt;
  std::optional<std::int64_t> fileSize;
  StatusSnapshotPayload payload;

  bool hasSameKey(const StatusSnapshotCache& other) const {
    return modifiedAt == other.modifiedAt && fileSize == other.fileSize;
  }
};

// The snapshot facts of the status documents, kept in memory and keyed on the modification time
// and size of their source file: the agent's status file when the server knows one, else
// "provider-snapshot.json" in the snapshot folder. A polled status route whose source file is
// unchanged costs one stat and no read. Safe from any thread; files are read and decoded outside
// the lock, so two callers may both rebuild, and the later store wins.
class LanStatusSnapshotCache {
 public:
  static constexpr std::string_view snapshotFileName = "provider-snapshot.json";

  LanStatusSnapshotCache(std::optional<std::filesystem::path> agentStatusFile, std::filesystem::path snapshotDirectory);

  // With a status file: the cached facts while its key is unchanged, else the file decoded as the
  // agent's status document (its providerSnapshot's count and time, lastHeartbeatAt, the number of
  // selectedRoots, rootAccess). Throws the read or decode error, or
  // LanFileAPIServerError(statusSnapshotUnavailable) for a document without providerSnapshot; a
  // failure stores nothing.
  // Without one: the snapshot file is never opened. A changed key gives the previous item count
  // (0 at first) with the file's modification time; a file whose status cannot be read throws
  // std::system_error.
  StatusSnapshotPayload cachedStatusSnapshot();

  // Stores the counts of a refresh that just succeeded under the source file's present key, so the
  // status routes show them until that file changes. The status file, when readable, adds the
  // heartbeat, the root access and a selected-root count of at least the refresh's root count.
  // Never fails.
  void updateStatusCacheAfterRefresh(const ProviderSnapshotStatus& refreshed);

  // Forgets the entry (the snapshot was rewritten by a file route).
  void clear();

  // For tests and diagnostics.
  std::optional<StatusSnapshotCache> entry() const;
  int statusFileDecodes() const;

 private:
  StatusSnapshotCache keyOf(const std::filesystem::path& file, std::error_code& error) const;
  StatusSnapshotPayload fromStatusFile();
  StatusSnapshotPayload fromSnapshotFile();

  const std::optional<std::filesystem::path> agentStatusFile_;
  const std::filesystem::path snapshotDirectory_;

  mutable std::mutex lock_;  // guards the two fields below; never held across file work
  std::optional<StatusSnapshotCache> entry_;
  int statusFileDecodes_ = 0;
};

}  // namespace kestrova
