/*
 * Reads a file through one descriptor until end of file, with a single routine behind both public
 * methods; a flag decides whether a missing file is an empty result or an error.
 */
#include "platform/files/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/FileDescriptor.h"

namespace kestrova {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& path, bool missingIsAbsent) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    // Only ENOENT counts as absent; a permission error, for instance, still throws.
    if (missingIsAbsent && errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  std::string contents;
  struct stat info {};
  // The size is only a hint: the file may grow or shrink while it is read.
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(info.st_size) + 1);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

}  // namespace

// With the flag false, readFile either returns text or throws, so the dereference is valid.
std::string WholeFile::read(const std::filesystem::path& path) { return *readFile(path, false); }

std::optional<std::string> WholeFile::readIfExists(const std::filesystem::path& path) {
  return readFile(path, true);
}

}  // namespace kestrova
