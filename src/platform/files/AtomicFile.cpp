/*
 * Puts new contents under a file name in one step, and clears up temporary files that an
 * interrupted run left behind. The byte overload wraps its bytes in a writer and hands over to the
 * writer overload, which lets that writer fill a temporary file through Output, then flushes,
 * closes and renames, in that order. removeOrphans() recognises leftovers by the shape of their
 * names, so the name built in write() and the pattern in isTemporaryName() must change together.
 */
#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/encoding/Uuid.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {
namespace {

[[noreturn]] void failAtomicWrite(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

void AtomicFile::Output::append(ByteView bytes) {
  const std::uint8_t* cursor = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd_, cursor, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) failAtomicWrite(errno, "cannot write", destination_);
    // Zero bytes taken from a non-empty request sets no errno and could repeat forever, so it
    // counts as an I/O error.
    if (written == 0) failAtomicWrite(EIO, "cannot write", destination_);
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
  if (!file.valid()) failAtomicWrite(errno, "cannot create temporary file for", destination);

  try {
    // Before the first byte, so that a secret never sits in a file with wider permissions.
    if (::fchmod(file.get(), options.mode) != 0) failAtomicWrite(errno, "cannot set mode of", destination);
    Output output(file.get(), destination);
    writer(output);
    // Flushed before the rename: after a crash the name holds the old contents or all of the new.
    if (::fsync(file.get()) != 0) failAtomicWrite(errno, "cannot flush", destination);
    // release() gives up ownership first, so a failed close is not followed by a second close of
    // the same number in the handler.
    if (::close(file.release()) != 0) failAtomicWrite(errno, "cannot close", destination);
    if (::rename(temporary.c_str(), destination.c_str()) != 0) failAtomicWrite(errno, "cannot replace", destination);
  } catch (...) {
    file.reset();
    ::unlink(temporary.c_str());
    throw;
  }

  // The new contents are already in place here, so a folder that cannot be opened or flushed is
  // not reported as a failed write.
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}

namespace {

// "." + a name + "." + an upper-case UUID + an optional ".suffix" of lower-case letters.
bool isTemporaryName(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + 36 || name.front() != '.') return false;
  const std::size_t suffixAt = name.rfind('.');
  // At most 16 characters with the dot, so up to 15 letters: ".partial" (8) is cut off, while
  // without a suffix the last dot starts a 37-character tail and the name stays whole.
  if (suffixAt != std::string_view::npos && suffixAt + 1 < name.size() && name.size() - suffixAt <= 16 &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(suffixAt) + 1, name.end(),
                  [](char c) { return c >= 'a' && c <= 'z'; })) {
    name = name.substr(0, suffixAt);
  }
  // Checked again because the cut may have shortened the name. The shortest match, ".a." and a
  // UUID, has 39 characters, and its second dot sits at 39 - 37 = 2.
  if (name.size() < 1 + 1 + 1 + 36 || name[name.size() - 37] != '.') return false;
  const std::string_view uuid = name.substr(name.size() - 36);
  for (std::size_t index = 0; index < uuid.size(); ++index) {
    const char c = uuid[index];
    const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::filesystem::path> AtomicFile::removeOrphans(const std::filesystem::path& folder,
                                                             std::filesystem::file_time_type modifiedBefore) {
  std::vector<std::filesystem::path> removed;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return removed;
  for (const auto& entry : entries) {
    if (!isTemporaryName(entry.path().filename().string())) continue;
    const auto status = entry.symlink_status(error);  // a link is never followed, nor removed
    if (error || status.type() != std::filesystem::file_type::regular) continue;
    const auto modified = entry.last_write_time(error);
    if (error || modified >= modifiedBefore) continue;
    // False when the entry was already gone or could not be removed, so only files deleted here
    // are returned.
    if (std::filesystem::remove(entry.path(), error)) removed.push_back(entry.path());
  }
  return removed;
}

}  // namespace kestrova
