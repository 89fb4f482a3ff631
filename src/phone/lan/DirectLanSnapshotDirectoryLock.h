#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

// One exclusive hold on a lock file in a snapshot folder, shared by the processes of the app group.
// The hold is an flock on an open descriptor, so it belongs to this acquisition, not to the process:
// a second acquisition of the same file fails while this one is held, in this process too, and a
// process that dies loses its holds with its descriptors. The file stays empty and is never removed.
class DirectLanSnapshotDirectoryLock {
 public:
  // Creates `directory` (and its parents) when missing, opens or creates `directory`/`lockFileName`
  // with mode 0600, and takes the lock without waiting. Nothing when the lock is busy or the file
  // cannot be opened; never throws.
  static std::optional<DirectLanSnapshotDirectoryLock> acquire(const std::filesystem::path& directory,
                                                               const std::string& lockFileName);

  DirectLanSnapshotDirectoryLock(DirectLanSnapshotDirectoryLock&&) noexcept = default;
  DirectLanSnapshotDirectoryLock& operator=(DirectLanSnapshotDirectoryLock&& other) noexcept;
  // A hold that was never released is released here.
  ~DirectLanSnapshotDirectoryLock() { release(); }

  // Unlocks and closes; later calls do nothing. Errors of unlocking and closing are ignored.
  void release() noexcept;
  bool held() const { return descriptor_.valid(); }

 private:
  explicit DirectLanSnapshotDirectoryLock(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

  FileDescriptor descriptor_;
};

}  // namespace kestrova
