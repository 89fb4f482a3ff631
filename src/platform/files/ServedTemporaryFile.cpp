#include "platform/files/ServedTemporaryFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/RegularFileOpen.h"
#include "platform/files/ReplaceItem.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/ServedTemporaryName.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failTemporary(int error, const char* step) {
  throw std::system_error(error, std::generic_category(), step);
}

void writeAllTo(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ServedDiskStep::answered(::write(fd, data, size));
    if (written < 0) {
      if (errno == EINTR) continue;
      failTemporary(errno, "write temporary file");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Drops every extended attribute `fd` carries (a copy would carry none). A file system that keeps
// none has nothing to drop.
void dropExtendedAttributes(int fd) {
  const ssize_t size = ServedDiskStep::answered(::flistxattr(fd, nullptr, 0));
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t listed = ServedDiskStep::answered(::flistxattr(fd, names.data(), names.size()));
  if (listed < 0) failTemporary(errno, "list attributes of moved file");
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (ServedDiskStep::answered(::fremovexattr(fd, name.c_str())) != 0 && errno != ENODATA) {
      failTemporary(errno, "drop attribute of moved file");
    }
  }
}

// The mount a folder lies on, when the kernel tells: a rename between two mounts fails (EXDEV)
// even within one file system mounted twice.
std::optional<std::uint64_t> mountOf(int folder) {
  struct statx info {};
  if (ServedDiskStep::answered(::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &info)) != 0 ||
      (info.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return info.stx_mnt_id;
}

// Renames without replacing an entry at the destination: 0, or the errno of the refusal. Where the
// file system has no RENAME_NOREPLACE, link(2) refuses an existing name just the same and the old
// name is unlinked after; should neither that nor undoing the link succeed, it throws, as the file
// is then left under both names.
int renameWithoutReplacing(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) {
  if (ServedDiskStep::answered(::renameat2(fromFolder, fromName.c_str(), toFolder, toName.c_str(), RENAME_NOREPLACE)) == 0) {
    return 0;
  }
  if (errno != EINVAL) return errno;
  if (ServedDiskStep::answered(::linkat(fromFolder, fromName.c_str(), toFolder, toName.c_str(), 0)) != 0) return errno;
  if (ServedDiskStep::answered(::unlinkat(fromFolder, fromName.c_str(), 0)) == 0) return 0;
  const int error = errno;
  if (ServedDiskStep::answered(::unlinkat(toFolder, toName.c_str(), 0)) != 0) {
    failTemporary(error, "move file in place (left under both names)");
  }
  return error;
}

// Flushes a folder's entries to disk: 0, or the errno of the failure. A file system that cannot
// flush a folder (EINVAL) has nothing more to do for it.
int folderFlushError(int folder) {
  if (ServedDiskStep::answered(::fsync(folder)) == 0 || errno == EINVAL) return 0;
  return errno;
}

// Whether the entry `name` in `folder` is still the file `device`/`inode`.
bool holdsFile(int folder, const std::string& name, dev_t device, ino_t inode) {
  struct stat found {};
  return ServedDiskStep::answered(::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW)) == 0 &&
         found.st_dev == device && found.st_ino == inode;
}

}  // namespace

ServedTemporaryFile::ServedTemporaryFile(const fs::path& destination, std::string_view purpose,
                                         const RootDirectories& roots)
    : folder_(roots.parentOf(destination)),
      name_(ServedTemporaryName::make(purpose)),
      path_(destination.parent_path() / name_),
      roots_(roots) {
  ServedDiskStep::renew();  // the folder was opened
  int fd = -1;
  do {
    fd = ServedDiskStep::answered(
        ::openat(folder_.folder.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failTemporary(errno, "create temporary file");
  file_ = FileDescriptor(fd);
}

ServedTemporaryFile::~ServedTemporaryFile() {
  if (!placed_) ServedDiskStep::answered(::unlinkat(folder_.folder.get(), name_.c_str(), 0));
}

void ServedTemporaryFile::write(ByteView bytes) {
  if (!file_.valid()) failTemporary(EBADF, "write temporary file");
  written_ = true;
  writeAllTo(file_.get(), bytes.data(), bytes.size());
}

void ServedTemporaryFile::copyFrom(const fs::path& source) {
  if (!file_.valid()) failTemporary(EBADF, "copy into temporary file");
  written_ = true;
  const FileDescriptor input = roots_.open(source, RegularFileOpen::flags | O_NOFOLLOW);
  ServedDiskStep::renew();
  const struct stat info = RegularFileOpen::admit(input.get(), "copy into temporary file");
  ServedDiskStep::renew();
  // The kernel copies without passing the bytes through this process (and shares the blocks where
  // the file system can). Where it cannot copy between these two files, the bytes go through a
  // buffer from wherever it stopped: both files' offsets moved with what it copied.
  // Some file systems answer 0 at once for a file with bytes: then the buffer reads what is there.
  off_t total = 0;
  for (;;) {
    const ssize_t copied =
        ServedDiskStep::answered(::copy_file_range(input.get(), nullptr, file_.get(), nullptr, std::size_t{1} << 30, 0));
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
    const ssize_t got = ServedDiskStep::answered(::read(input.get(), buffer, sizeof buffer));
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
  if (ServedDiskStep::answered(::fsync(file_.get())) != 0) failTemporary(errno, "flush temporary file");
  file_.reset();
}

std::optional<ExclusiveRename::Outcome> ServedTemporaryFile::moveInExclusively(const fs::path& source) {
  if (!file_.valid() || written_) return std::nullopt;
  const RootDirectory::Parent from = roots_.parentOf(source);
  ServedDiskStep::renew();
  int opened = -1;
  do {
    opened = ServedDiskStep::answered(::openat(from.folder.get(), from.name.c_str(), RegularFileOpen::flags | O_NOFOLLOW));
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) failTemporary(errno, "open moved file");
  const FileDescriptor input(opened);
  struct stat moved {};
  struct stat temporary {};
  if (ServedDiskStep::answered(::fstat(input.get(), &moved)) != 0 ||
      ServedDiskStep::answered(::fstat(file_.get(), &temporary)) != 0) {
    failTemporary(errno, "examine moved file");
  }
  // Another link would let a second name share the new file's bytes; another owner or file system
  // would make it something other than a copy: those are copied.
  if (!S_ISREG(moved.st_mode) || moved.st_nlink != 1 || moved.st_dev != temporary.st_dev ||
      moved.st_uid != temporary.st_uid || moved.st_gid != temporary.st_gid) {
    return std::nullopt;
  }
  // One file system mounted twice refuses the rename only after the source took on the copy's mode
  // and times: across two mounts it is not touched at all, and copied.
  const int folder = folder_.folder.get();
  const auto sourceMount = mountOf(from.folder.get());
  if (!sourceMount || sourceMount != mountOf(folder)) return std::nullopt;
  if (ServedDiskStep::answered(::fchmod(input.get(), temporary.st_mode & 07777)) != 0) {
    failTemporary(errno, "set mode of moved file");
  }
  if (ServedDiskStep::answered(::futimens(input.get(), nullptr)) != 0) failTemporary(errno, "date moved file");
  dropExtendedAttributes(input.get());
  if (ServedDiskStep::answered(::fsync(input.get())) != 0) failTemporary(errno, "flush moved file");

  if (const int error = renameWithoutReplacing(from.folder.get(), from.name, folder, folder_.name); error != 0) {
    if (error == EEXIST) return ExclusiveRename::Outcome::destinationExists;
    // The source has changed by now: a failure, no longer "nothing", whatever the cause.
    failTemporary(error, "move file in place");
  }
  // The name was looked up anew by the rename: what arrived must be the file examined above. Any
  // other file (put at the source's name meanwhile) is someone's: it goes back where it was.
  struct stat arrived {};
  if (ServedDiskStep::answered(::fstatat(folder, folder_.name.c_str(), &arrived, AT_SYMLINK_NOFOLLOW)) != 0) {
    failTemporary(ESTALE, "move file in place");
  }
  if (arrived.st_dev != moved.st_dev || arrived.st_ino != moved.st_ino) {
    if (const int error = renameWithoutReplacing(folder, folder_.name, from.folder.get(), from.name); error != 0) {
      failTemporary(error, "move back a file that was not the one examined");
    }
    failTemporary(ESTALE, "move file in place");
  }
  // Both names' change must survive a crash before the move counts as done. A folder that cannot
  // be flushed (a failing disk) fails it: the file goes back where it was, as far as it still can.
  int flushFailure = folderFlushError(folder);
  if (flushFailure == 0) flushFailure = folderFlushError(from.folder.get());
  if (flushFailure != 0) {
    if (holdsFile(folder, folder_.name, moved.st_dev, moved.st_ino)) {
      renameWithoutReplacing(folder, folder_.name, from.folder.get(), from.name);
    }
    failTemporary(flushFailure, "flush folder of moved file");
  }
  return ExclusiveRename::Outcome::renamed;
}

ExclusiveRename::Outcome ServedTemporaryFile::placeExclusively() {
  finish();
  const int folder = folder_.folder.get();
  // The file as made, so that only it is ever moved back below.
  struct stat made {};
  const bool examined = ServedDiskStep::answered(::fstatat(folder, name_.c_str(), &made, AT_SYMLINK_NOFOLLOW)) == 0;
  if (ServedDiskStep::answered(::renameat2(folder, name_.c_str(), folder, folder_.name.c_str(), RENAME_NOREPLACE)) != 0) {
    if (errno == EEXIST) return ExclusiveRename::Outcome::destinationExists;
    if (errno != EINVAL) failTemporary(errno, "put temporary file in place");
    // No RENAME_NOREPLACE on this file system: link(2) refuses an existing name just the same.
    if (ServedDiskStep::answered(::linkat(folder, name_.c_str(), folder, folder_.name.c_str(), 0)) != 0) {
      if (errno == EEXIST) return ExclusiveRename::Outcome::destinationExists;
      failTemporary(errno, "put temporary file in place");
    }
    ServedDiskStep::answered(::unlinkat(folder, name_.c_str(), 0));
  }
  placed_ = true;
  // The new name must survive a crash before it counts as done. A folder that cannot be flushed
  // (a failing disk) fails it, and the file goes back to its temporary name, removed when dropped.
  if (const int flushFailure = folderFlushError(folder); flushFailure != 0) {
    if (examined && holdsFile(folder, folder_.name, made.st_dev, made.st_ino) &&
        renameWithoutReplacing(folder, folder_.name, folder, name_) == 0) {
      placed_ = false;
    }
    failTemporary(flushFailure, "flush folder of new file");
  }
  return ExclusiveRename::Outcome::renamed;
}

void ServedTemporaryFile::replaceDestination() {
  finish();
  ReplaceItem::replaceIn(folder_.folder.get(), folder_.name, name_);
  placed_ = true;
}

}  // namespace kestrova
