/*
 * Creates spool files in a checked private folder and keeps count of the bytes they hold.
 * createFile() checks the folder until one check has passed. reserveFileBytes() must come before a
 * write and tests two limits, the total of all files and the free space of the volume;
 * releaseFileBytes() gives the bytes back. Free space is mostly estimated from the last
 * measurement, and the lock is not held while the file system is asked.
 */
#include "core/relay/DirectRelaySpoolDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/encoding/Uuid.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/VolumeSpace.h"

namespace kestrova {

DirectRelaySpoolDirectory::DirectRelaySpoolDirectory(const std::filesystem::path& stateDirectory,
                                                     DirectRelaySpoolLimits limits, FreeBytesProvider freeBytes)
    : path_(stateDirectory / folderName),
      limits_(limits),
      freeBytes_(freeBytes ? std::move(freeBytes) : FreeBytesProvider(&VolumeSpace::availableBytes)) {}

void DirectRelaySpoolDirectory::ensureFolder() {
  {
    std::lock_guard lock(lock_);
    // Two threads may both get past this and repeat the checks, with the same outcome. A failed
    // check leaves the flag unset, so the next createFile() tries again.
    if (folderChecked_) return;
  }
  try {
    FolderMaker::createWithParents(path_, 0700);
  } catch (const std::system_error& error) {
    throw DirectRelaySpoolError::unsafeFolder(path_.string(), error.code().message());
  }
  struct stat status {};
  // lstat() looks at the path itself; stat() would follow a link and the link test below could
  // never succeed.
  if (::lstat(path_.c_str(), &status) != 0) {
    throw DirectRelaySpoolError::unsafeFolder(path_.string(), std::error_code(errno, std::generic_category()).message());
  }
  if (S_ISLNK(status.st_mode)) throw DirectRelaySpoolError::unsafeFolder(path_.string(), "it is a symbolic link");
  if (!S_ISDIR(status.st_mode)) throw DirectRelaySpoolError::unsafeFolder(path_.string(), "it is not a folder");
  if (status.st_uid != ::geteuid()) throw DirectRelaySpoolError::unsafeFolder(path_.string(), "it belongs to another user");
  // A folder of ours that others may enter is narrowed rather than refused: nothing of theirs can
  // be in it unless they could write to it, and then it is refused below.
  if ((status.st_mode & 0077) != 0) {
    // Mode 0755 has no write bit for others and is narrowed to 0700; 0775 has one and is refused.
    if ((status.st_mode & 0022) != 0) {
      throw DirectRelaySpoolError::unsafeFolder(path_.string(), "other users may write to it");
    }
    if (::chmod(path_.c_str(), 0700) != 0) {
      throw DirectRelaySpoolError::unsafeFolder(path_.string(), std::error_code(errno, std::generic_category()).message());
    }
  }
  std::lock_guard lock(lock_);
  folderChecked_ = true;
}

std::unique_ptr<DirectRelaySpoolFile> DirectRelaySpoolDirectory::createFile(std::string_view prefix) {
  ensureFolder();
  const std::filesystem::path file = path_ / (std::string(prefix) + Uuid::random().uuidString());
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw DirectRelaySpoolError::fileCreateFailed(file.string(), errno);
  return std::make_unique<DirectRelaySpoolFile>(*this, file, FileDescriptor(fd));
}

void DirectRelaySpoolDirectory::purgeLeftovers() {
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path_, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with("upload-") && !name.starts_with("response-")) continue;
    // Kept apart from the iterator's error, so a file that cannot be removed does not end the
    // loop.
    std::error_code ignored;
    std::filesystem::remove(entry->path(), ignored);  // unlinks a link itself, never its target
  }
}

bool DirectRelaySpoolDirectory::volumeKeepsReserveAfter(std::int64_t bytes) const {
  // Measured outside the lock: a slow file system must not stall every other stream's accounting.
  const auto available = freeBytes_(path_);
  const bool keeps = available && *available - bytes >= limits_.freeSpaceReserveBytes;
  std::lock_guard lock(lock_);
  measuredFreeBytes_ = available;
  // The bytes just granted are not yet in the measured figure, so they start the new count;
  // refused bytes will not be written and count as 0.
  reservedSinceMeasurement_ = keeps ? bytes : 0;
  return keeps;
}

bool DirectRelaySpoolDirectory::estimatedVolumeKeepsReserveAfter(std::int64_t bytes) const {
  {
    std::lock_guard lock(lock_);
    const std::int64_t reserved = reservedSinceMeasurement_ + bytes;
    // With ample space and 12 MiB reserved since the measurement, 1 MiB more makes 13 and is
    // granted from the estimate. At 16 MiB the same request makes 17, over the grain, and the
    // volume is measured again.
    if (measuredFreeBytes_ && reserved <= freeSpaceCheckGrain &&
        *measuredFreeBytes_ - reserved >= limits_.freeSpaceReserveBytes) {
      reservedSinceMeasurement_ = reserved;
      return true;
    }
  }
  // Only a fresh figure refuses: the estimate counts bytes that may since have been freed.
  return volumeKeepsReserveAfter(bytes);
}

void DirectRelaySpoolDirectory::reserveFileBytes(std::int64_t bytes) {
  {
    std::lock_guard lock(lock_);
    if (bytes > limits_.maxSpoolFileBytes - fileBytes_) throw DirectRelaySpoolError::spoolFull(limits_.maxSpoolFileBytes);
    // Counted before the volume is tested, so that other threads see these bytes while the lock is
    // free; a refusal takes them back below.
    fileBytes_ += bytes;
  }
  if (!estimatedVolumeKeepsReserveAfter(bytes)) {
    releaseFileBytes(bytes);
    throw DirectRelaySpoolError::freeSpaceLow(limits_.freeSpaceReserveBytes);
  }
}

void DirectRelaySpoolDirectory::releaseFileBytes(std::int64_t bytes) {
  std::lock_guard lock(lock_);
  // reservedSinceMeasurement_ is left alone. That can only bring the next measurement sooner, not
  // cause a refusal, which needs a fresh figure.
  fileBytes_ -= bytes;
}

std::int64_t DirectRelaySpoolDirectory::fileBytes() const {
  std::lock_guard lock(lock_);
  return fileBytes_;
}

std::optional<DirectRelaySpoolError> DirectRelaySpoolDirectory::refusalForNewStream(std::size_t openStreams) const {
  if (openStreams >= limits_.maxOpenStreamsPerConnection) {
    return DirectRelaySpoolError::tooManyStreams(limits_.maxOpenStreamsPerConnection);
  }
  // The two counters are compared first because the volume test that follows always measures. Its
  // 0 bytes ask only whether the reserve is intact now.
  if (fileBytes() >= limits_.maxSpoolFileBytes) return DirectRelaySpoolError::spoolFull(limits_.maxSpoolFileBytes);
  if (!volumeKeepsReserveAfter(0)) return DirectRelaySpoolError::freeSpaceLow(limits_.freeSpaceReserveBytes);
  return std::nullopt;
}

}  // namespace kestrova
