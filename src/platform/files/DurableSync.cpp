/*
 * Opens a path just long enough to fsync it and turns a failed open or fsync into an exception;
 * the two public calls differ only in their open flags.
 */
#include "platform/files/DurableSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

namespace {

void sync(const std::filesystem::path& path, int flags) {
  FileDescriptor descriptor(::open(path.c_str(), flags | O_CLOEXEC));
  if (!descriptor.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  if (::fsync(descriptor.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + path.string());
}

}  // namespace

void DurableSync::syncFile(const std::filesystem::path& file) { sync(file, O_WRONLY | O_NOFOLLOW); }

// A folder cannot be opened for writing, so read-only access has to do; O_DIRECTORY makes the open
// fail with ENOTDIR for anything else.
void DurableSync::syncFolder(const std::filesystem::path& folder) { sync(folder, O_RDONLY | O_DIRECTORY); }

}  // namespace kestrova
