/*
 * Writes the contents under a random temporary name, then lets link() decide whether the final
 * name was still free. The order matters: mode, bytes and fsync are complete before the link, so
 * whoever opens the final name finds a finished file. Failures while writing surface as
 * TemporaryFileFailure, a failed link as an outcome or a std::system_error.
 */
#include "platform/files/ExclusiveFileCreator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/encoding/Uuid.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/PrivateFileWriter.h"

namespace kestrova {

ExclusiveFileCreator::Outcome ExclusiveFileCreator::create(
    const std::filesystem::path& file, std::string_view contents, mode_t mode,
    const std::function<void(const std::filesystem::path&)>& beforeLink) {
  // It sits in the target's own folder because a hard link cannot cross file systems.
  const auto temporary =
      file.parent_path() / ("." + file.filename().string() + "." + Uuid::random().uuidString() + ".tmp");
  {
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) throw TemporaryFileFailure(temporary);
    // The umask may have narrowed the mode; fchmod gives exactly the one asked for.
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
    if (::fchmod(fd.get(), mode) != 0 || !PrivateFileWriter::writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
      ::unlink(temporary.c_str());
      throw TemporaryFileFailure(temporary);
    }
  }
  if (beforeLink) beforeLink(temporary);

  const int linkResult = ::link(temporary.c_str(), file.c_str());
  // Saved at once, because the unlink below may overwrite errno.
  const int linkError = linkResult == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (linkResult == 0) return Outcome::created;

  struct stat status{};
  // lstat rather than stat, so that a dangling symbolic link at the name also counts as taken.
  if (linkError == EEXIST && ::lstat(file.c_str(), &status) == 0) return Outcome::nameTaken;
  throw std::system_error(linkError > 0 ? linkError : EIO, std::generic_category(), "link " + file.string());
}

}  // namespace kestrova
