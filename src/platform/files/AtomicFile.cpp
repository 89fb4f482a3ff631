#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files/FileDescriptor.h"

namespace kestrova {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

void AtomicFile::write(const std::filesystem::path& destination, ByteView contents, mode_t mode) {
  const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
  std::string temporary = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
  FileDescriptor file(::mkstemp(temporary.data()));
  if (file.get() < 0) fail("cannot create temporary file for", destination);

  auto discard = [&](const std::string& what) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    fail(what, destination);
  };

  // fchmod before writing so that a secret never sits in a file with wider permissions.
  if (::fchmod(file.get(), mode) != 0) discard("cannot set mode of");
  const std::uint8_t* cursor = contents.data();
  size_t remaining = contents.size();
  while (remaining > 0) {
    const ssize_t written = ::write(file.get(), cursor, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      discard("cannot write");
    }
    cursor += written;
    remaining -= static_cast<size_t>(written);
  }
  if (::fsync(file.get()) != 0) discard("cannot flush");
  if (::close(file.release()) != 0) discard("cannot close");
  if (::rename(temporary.c_str(), destination.c_str()) != 0) discard("cannot replace");

  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

}  // namespace kestrova
