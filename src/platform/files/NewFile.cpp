/*
 * Creates a file exclusively and fills it from bytes in memory or from another regular file. Both
 * public calls hand makeFile a callable that receives the new descriptor, so creating, flushing,
 * closing and removing after a failure happen in one place. The source of a copy is opened and
 * checked before the new file exists, so a refused source leaves nothing to remove.
 */
#include "platform/files/NewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/files/FileDescriptor.h"
#include "platform/files/RegularFileOpen.h"

namespace kestrova {

namespace {

[[noreturn]] void failNewFile(int code, const char* step, const std::filesystem::path& path) {
  throw std::system_error(code, std::generic_category(), std::string(step) + " " + path.string());
}

void writeFully(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failNewFile(errno, "write", path);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void copyAll(int from, int to, const std::filesystem::path& path) {
  // copy_file_range lets the kernel move the bytes (or share extents) without a trip through user
  // space; a file system that cannot do it answers EXDEV, EINVAL or ENOSYS, and plain reads follow.
  for (;;) {
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied == 0) return;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) failNewFile(errno, "copy", path);
    break;
  }
  // The null offsets above move both descriptors' own positions, so this loop carries on where the
  // kernel stopped: with 3 MB already copied, it reads and writes from 3 MB on.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(from, buffer.data(), buffer.size());
    if (count == 0) return;
    if (count < 0) {
      if (errno == EINTR) continue;
      failNewFile(errno, "read", path);
    }
    writeFully(to, buffer.data(), static_cast<std::size_t>(count), path);
  }
}

template <class Fill>
void makeFile(const std::filesystem::path& path, Fill&& fill) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // Thrown outside the try block: an entry that was already at the path (EEXIST) must not reach
  // the unlink below.
  if (!fd.valid()) failNewFile(errno, "create", path);
  try {
    fill(fd.get());
    if (::fsync(fd.get()) != 0) failNewFile(errno, "fsync", path);
    // Released before the close, so that the cleanup below cannot close the same number twice. On
    // Linux the descriptor is gone even when close answers EINTR, hence no retry.
    const int closing = fd.release();
    if (::close(closing) != 0 && errno != EINTR) failNewFile(errno, "close", path);
  } catch (...) {
    fd.reset();
    ::unlink(path.c_str());
    throw;
  }
}

}  // namespace

void NewFile::write(const std::filesystem::path& path, ByteView contents) {
  makeFile(path, [&](int fd) { writeFully(fd, contents.data(), contents.size(), path); });
}

void NewFile::copy(const std::filesystem::path& source, const std::filesystem::path& path) {
  FileDescriptor from(::open(source.c_str(), RegularFileOpen::flags | O_NOFOLLOW));
  if (!from.valid()) failNewFile(errno, "open", source);
  try {
    RegularFileOpen::admit(from.get(), "copy");
  } catch (const std::system_error& failure) {
    // Thrown anew with the same code, to add the source's path to the message.
    failNewFile(failure.code().value(), "copy", source);
  }
  makeFile(path, [&](int fd) { copyAll(from.get(), fd, path); });
}

}  // namespace kestrova
