#include "platform/files/PrivateFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/encoding/Uuid.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace

bool PrivateFileWriter::writeAll(int fd, ByteView bytes) {
  const std::uint8_t* cursor = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd, cursor, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    cursor += written;
    remaining -= static_cast<std::size_t>(written);
  }
  return true;
}

std::filesystem::path PrivateFileWriter::temporaryPathBeside(const std::filesystem::path& destination) {
  return folderOf(destination) / ("." + destination.filename().string() + "." + Uuid::random().uuidString() + ".tmp");
}

void PrivateFileWriter::createFolder(const std::filesystem::path& file) {
  FolderMaker::createWithParents(folderOf(file), 0700);
}

void PrivateFileWriter::createFolderQuietly(const std::filesystem::path& file) {
  try {
    createFolder(file);
  } catch (const std::system_error&) {
  }
}

void PrivateFileWriter::replace(const std::filesystem::path& destination, ByteView bytes) {
  const std::filesystem::path temporary = temporaryPathBeside(destination);
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) fail(errno, "cannot create temporary file for", destination);

  auto discard = [&](int error, const std::string& what) {
    file.reset();
    ::unlink(temporary.c_str());
    fail(error, what, destination);
  };
  // The umask may have narrowed the creation mode further, never widened it; set it exactly.
  if (::fchmod(file.get(), 0600) != 0) discard(errno, "cannot set mode of temporary file for");
  errno = 0;
  if (!writeAll(file.get(), bytes)) discard(errno == 0 ? EIO : errno, "cannot write temporary file for");
  if (::fsync(file.get()) != 0) discard(errno, "cannot flush temporary file for");
  if (::close(file.release()) != 0) discard(errno, "cannot close temporary file for");
  if (::rename(temporary.c_str(), destination.c_str()) != 0) discard(errno, "cannot replace");
  if (::chmod(destination.c_str(), 0600) != 0) fail(errno, "cannot set mode of", destination);

  FileDescriptor folder(::open(folderOf(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

}  // namespace kestrova
