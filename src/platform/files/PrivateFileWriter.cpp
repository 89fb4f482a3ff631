/*
 * Owner-only folders and files for callers that pass a file path: folder creation goes to
 * FolderMaker and whole-file replacement to AtomicFile, while writeAll loops over write on a
 * descriptor the caller already holds.
 */
#include "platform/files/PrivateFileWriter.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {
namespace {

std::filesystem::path folderOf(const std::filesystem::path& file) {
  // A bare file name has no parent path, so its folder is the working directory.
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

void PrivateFileWriter::createFolder(const std::filesystem::path& file) {
  FolderMaker::createWithParents(folderOf(file), 0700);
}

void PrivateFileWriter::createFolderQuietly(const std::filesystem::path& file) {
  // Only std::system_error is swallowed, std::filesystem::filesystem_error included as it derives
  // from it; anything else, such as std::bad_alloc, still reaches the caller.
  try {
    createFolder(file);
  } catch (const std::system_error&) {
  }
}

void PrivateFileWriter::replace(const std::filesystem::path& destination, ByteView bytes) {
  AtomicFile::write(destination, bytes, {.mode = 0600, .temporarySuffix = ".tmp"});
}

}  // namespace kestrova
