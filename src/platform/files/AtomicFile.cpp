#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/encoding/Uuid.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

void AtomicFile::Output::append(ByteView bytes) {
  const std::uint8_t* cursor = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd_, cursor, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail(errno, "cannot write", destination_);
    if (written == 0) fail(EIO, "cannot write", destination_);
    cursor += written;
    remaining -= static_cast<std::size_t>(written);
  }
}

void AtomicFile::write(const std::filesystem::path& destination, ByteView contents, const Options& options) {
  write(destination, options, [contents](Output& output) { output.append(contents); });
}

void AtomicFile::write(const std::filesystem::path& destination, const Options& options, const Writer& writer) {
  const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
  const std::filesystem::path temporary =
      folder / ("." + destination.filename().string() + "." + Uuid::random().uuidString() + options.temporarySuffix);
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) fail(errno, "cannot create temporary file for", destination);

  try {
    // Before the first byte, so that a secret never sits in a file with wider permissions.
    if (::fchmod(file.get(), options.mode) != 0) fail(errno, "cannot set mode of", destination);
    Output output(file.get(), destination);
    writer(output);
    // Flushed before the rename: after a crash the name holds the old contents or all of the new.
    if (::fsync(file.get()) != 0) fail(errno, "cannot flush", destination);
    if (::close(file.release()) != 0) fail(errno, "cannot close", destination);
    if (::rename(temporary.c_str(), destination.c_str()) != 0) fail(errno, "cannot replace", destination);
  } catch (...) {
    file.reset();
    ::unlink(temporary.c_str());
    throw;
  }

  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}

}  // namespace kestrova
