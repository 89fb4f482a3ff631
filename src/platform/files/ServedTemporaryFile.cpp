#include "platform/files/ServedTemporaryFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/ReplaceItem.h"
#include "platform/files/ServedTemporaryName.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failTemporary(int error, const char* step) {
  throw std::system_error(error, std::generic_category(), step);
}

void writeAllTo(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failTemporary(errno, "write temporary file");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

ServedTemporaryFile::ServedTemporaryFile(const fs::path& destination, std::string_view purpose,
                                         const RootDirectories& roots)
    : folder_(roots.parentOf(destination)),
      name_(ServedTemporaryName::make(purpose)),
      path_(destination.parent_path() / name_),
      roots_(roots) {
  int fd = -1;
  do {
    fd = ::openat(folder_.folder.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failTemporary(errno, "create temporary file");
  file_ = FileDescriptor(fd);
}

ServedTemporaryFile::~ServedTemporaryFile() {
  if (!placed_) ::unlinkat(folder_.folder.get(), name_.c_str(), 0);
}

void ServedTemporaryFile::write(ByteView bytes) {
  if (!file_.valid()) failTemporary(EBADF, "write temporary file");
  writeAllTo(file_.get(), bytes.data(), bytes.size());
}

void ServedTemporaryFile::copyFrom(const fs::path& source) {
  if (!file_.valid()) failTemporary(EBADF, "copy into temporary file");
  const FileDescriptor input = roots_.open(source, O_RDONLY | O_NOFOLLOW);
  struct stat info {};
  if (::fstat(input.get(), &info) != 0) failTemporary(errno, "examine copied file");
  if (!S_ISREG(info.st_mode)) failTemporary(EINVAL, "copy a file that is not a regular file");
  // The kernel copies without passing the bytes through this process (and shares the blocks where
  // the file system can). Where it cannot copy between these two files, the bytes go through a
  // buffer from wherever it stopped: both files' offsets moved with what it copied.
  // Some file systems answer 0 at once for a file with bytes: then the buffer reads what is there.
  off_t total = 0;
  for (;;) {
    const ssize_t copied = ::copy_file_range(input.get(), nullptr, file_.get(), nullptr, std::size_t{1} << 30, 0);
    total += copied > 0 ? copied : 0;
    if (copied > 0) continue;
    if (copied == 0 && (total > 0 || info.st_size == 0)) return;
    if (copied == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    failTemporary(errno, "copy into temporary file");
  }
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(input.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      failTemporary(errno, "read copied file");
    }
    if (got == 0) return;
    writeAllTo(file_.get(), buffer, static_cast<std::size_t>(got));
  }
}

void ServedTemporaryFile::finish() {
  if (!file_.valid()) return;
  if (::fsync(file_.get()) != 0) failTemporary(errno, "flush temporary file");
  file_.reset();
}

ExclusiveRename::Outcome ServedTemporaryFile::placeExclusively() {
  finish();
  const int folder = folder_.folder.get();
  if (::renameat2(folder, name_.c_str(), folder, folder_.name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return ExclusiveRename::Outcome::destinationExists;
    if (errno != EINVAL) failTemporary(errno, "put temporary file in place");
    // No RENAME_NOREPLACE on this file system: link(2) refuses an existing name just the same.
    if (::linkat(folder, name_.c_str(), folder, folder_.name.c_str(), 0) != 0) {
      if (errno == EEXIST) return ExclusiveRename::Outcome::destinationExists;
      failTemporary(errno, "put temporary file in place");
    }
    ::unlinkat(folder, name_.c_str(), 0);
  }
  placed_ = true;
  // So that the new name survives a crash; the file is in place either way.
  ::fsync(folder);
  return ExclusiveRename::Outcome::renamed;
}

void ServedTemporaryFile::replaceDestination() {
  finish();
  ReplaceItem::replaceIn(folder_.folder.get(), folder_.name, name_);
  placed_ = true;
}

}  // namespace kestrova
