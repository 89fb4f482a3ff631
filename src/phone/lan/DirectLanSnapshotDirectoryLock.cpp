#include "phone/lan/DirectLanSnapshotDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <system_error>

namespace kestrova {

std::optional<DirectLanSnapshotDirectoryLock> DirectLanSnapshotDirectoryLock::acquire(
    const std::filesystem::path& directory, const std::string& lockFileName) {
  std::error_code ignored;
  // An existing folder is the usual case; any real failure shows up as an open that fails.
  std::filesystem::create_directories(directory, ignored);
  const std::filesystem::path file = directory / lockFileName;
  // O_CLOEXEC: a process started while the lock is held must not inherit the descriptor, or the
  // lock would outlive its holder for as long as that process runs.
  FileDescriptor descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!descriptor.valid()) return std::nullopt;
  if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return DirectLanSnapshotDirectoryLock(std::move(descriptor));
}

DirectLanSnapshotDirectoryLock& DirectLanSnapshotDirectoryLock::operator=(DirectLanSnapshotDirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = std::move(other.descriptor_);
  }
  return *this;
}

void DirectLanSnapshotDirectoryLock::release() noexcept {
  if (!descriptor_.valid()) return;
  ::flock(descriptor_.get(), LOCK_UN);
  descriptor_.reset();
}

}  // namespace kestrova
