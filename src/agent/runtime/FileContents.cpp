/*
 * Reads a whole file into memory through one shared loop; the two public readers differ only in
 * whether a missing file throws or gives nothing.
 */
#include "agent/runtime/FileContents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrova {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& path, bool missingIsAbsent) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missingIsAbsent && errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      // A signal that interrupts the read before any byte arrives is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read's own error is kept first.
      const int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "cannot read " + path.string());
    }
    contents.append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  return contents;
}

}  // namespace

// With false the helper returns a string or throws, so the optional dereferenced here is never
// empty.
std::string FileContents::read(const std::filesystem::path& path) { return *readFile(path, false); }

std::optional<std::string> FileContents::readIfExists(const std::filesystem::path& path) {
  return readFile(path, true);
}

}  // namespace kestrova
