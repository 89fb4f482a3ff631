/*
 * Stores relayed bytes in one file and keeps the directory's byte accounting in step with it. An
 * append first reserves its bytes with the directory, then writes, and only then grows size_; the
 * destructor gives size_ back. Reads take explicit offsets and leave the write position alone.
 */
#include "core/relay/DirectRelaySpoolFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/relay/DirectRelaySpoolDirectory.h"
#include "platform/files/PrivateFileWriter.h"

namespace kestrova {

DirectRelaySpoolFile::DirectRelaySpoolFile(DirectRelaySpoolDirectory& directory, std::filesystem::path path,
                                           FileDescriptor fd)
    : directory_(directory), path_(std::move(path)), fd_(std::move(fd)) {}

DirectRelaySpoolFile::~DirectRelaySpoolFile() {
  fd_.reset();
  ::unlink(path_.c_str());
  directory_.releaseFileBytes(size_);
}

void DirectRelaySpoolFile::append(ByteView bytes) {
  if (bytes.empty()) return;
  if (!fd_.valid()) throw DirectRelaySpoolError::fileWriteFailed(path_.string(), EBADF);
  const auto count = static_cast<std::int64_t>(bytes.size());
  directory_.reserveFileBytes(count);
  // O_APPEND is not used, so a failed write may leave a tail; writing resumes at the counted end.
  errno = 0;
  // Seeks to the counted end first: if 100 bytes are counted and a failed write left 30 more, the
  // next append starts at 100 again.
  if (::lseek(fd_.get(), size_, SEEK_SET) < 0 || !PrivateFileWriter::writeAll(fd_.get(), bytes)) {
    // Saved before the release, which could change errno; EIO stands in when the failure set none.
    const int error = errno != 0 ? errno : EIO;
    directory_.releaseFileBytes(count);
    throw DirectRelaySpoolError::fileWriteFailed(path_.string(), error);
  }
  size_ += count;
}

Bytes DirectRelaySpoolFile::read(std::int64_t offset, std::size_t count) const {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_.get(), out.data() + done, count - done, offset + static_cast<std::int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw DirectRelaySpoolError::fileReadFailed(path_.string(), std::strerror(errno));
    if (got == 0) throw DirectRelaySpoolError::fileReadFailed(path_.string(), "fewer bytes than were written");
    done += static_cast<std::size_t>(got);
  }
  return out;
}

void DirectRelaySpoolFile::closeForWriting() { fd_.reset(); }

}  // namespace kestrova
