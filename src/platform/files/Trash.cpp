/*
 * Moves one file, folder or symbolic link into a trash folder and records where it came from and
 * when. The move prefers a trash on the item's own device, so that a rename is enough: the home
 * trash when it shares that device, else one at the top of the item's mount, and the home trash
 * again when the mount offers none. Within the chosen trash a name is reserved by creating its
 * info file exclusively, and only then is the item placed under the same name. A rename refused
 * for crossing file systems turns into a full copy, after which the original is removed.
 */
#include "platform/files/Trash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/defaults/UserDefaults.h"
#include "platform/files/ExclusiveRename.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/RegularFileOpen.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Bounds the names moveInto tries for one item; past it the move fails with EEXIST.
constexpr int maximumAttempts = 10000;

// Every failure leaves as a std::system_error, the type that trashOfMount and moveToTrash catch to
// fall back to another trash.
[[noreturn]] void failTrash(int code, const std::string& step, const fs::path& path) {
  throw std::system_error(code, std::generic_category(), step + " " + path.string());
}

// With followLinks false a symbolic link is described itself, not its target.
struct stat statusOf(const fs::path& path, bool followLinks) {
  struct stat info {};
  const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) failTrash(errno, followLinks ? "stat" : "lstat", path);
  // Each look is a step of the move: a slow disk's trashing answers as long as it moves on.
  ServedDiskCalls::progressed();
  return info;
}

// Resolves every link, so the folder must exist. Callers pass the item's folder and never the
// item, which may be a link to be trashed as itself.
fs::path realFolder(const fs::path& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) failTrash(errno, "realpath", folder);
  return fs::path(resolved);
}

// An existing entry is accepted at first, because mkdir reports EEXIST for a file or a link too;
// the lstat after it then refuses whatever is not a real folder. The mode of a folder that was
// already there stays as it is.
void makePrivateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) failTrash(errno, "mkdir", folder);
  const struct stat info = statusOf(folder, false);
  if (!S_ISDIR(info.st_mode)) failTrash(ENOTDIR, "trash folder", folder);
}

// write() may take fewer bytes than offered, so the loop goes on from what was taken. A file copy
// passes sync = false for each block and flushes once at its end: 600 KiB read in full 256 KiB
// blocks means three calls here but one fsync.
void writeAllOf(int fd, std::string_view text, const fs::path& path, bool sync = true) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      failTrash(errno, "write", path);
    }
    written += static_cast<std::size_t>(result);
  }
  if (sync && ::fsync(fd) != 0) failTrash(errno, "fsync", path);
}

// Without AT_SYMLINK_NOFOLLOW the times of a copied link would land on the link's target.
void setTrashCopyTimes(const fs::path& path, const struct stat& source) {
  const timespec times[2] = {source.st_atim, source.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) failTrash(errno, "utimensat", path);
}

// Flushing a file does not cover its entry in the folder; the folder needs an fsync of its own.
void syncTrashFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failTrash(errno, "open", folder);
  const FileDescriptor owned(fd);
  if (::fsync(fd) != 0) failTrash(errno, "fsync", folder);
}

// False, with nothing made, when something is already at `to`.
bool copyFileIntoTrash(const fs::path& from, const fs::path& to, const struct stat& source) {
  // The caller saw a regular file here; should a link have taken its place since, O_NOFOLLOW makes
  // the open fail instead of copying the target.
  const int in = ::open(from.c_str(), RegularFileOpen::flags | O_NOFOLLOW);
  if (in < 0) failTrash(errno, "open", from);
  const FileDescriptor ownedIn(in);
  try {
    RegularFileOpen::admit(in, "open");
  } catch (const std::system_error& failure) {
    // Keeps the error code but adds the path, which admit() is not given.
    failTrash(failure.code().value(), "open", from);
  }
  // O_EXCL makes the check for a taken name and the creation one step. The file stays at 0600
  // until its contents are complete.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0 && errno == EEXIST) return false;
  if (out < 0) failTrash(errno, "create", to);
  const FileDescriptor ownedOut(out);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failTrash(errno, "read", from);
    }
    if (got == 0) break;
    writeAllOf(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)), to, false);
    ServedDiskCalls::progressed();
  }
  // Set explicitly because the umask narrows a mode given to open(). The times follow the last
  // write, which would otherwise change the modification time again.
  if (::fchmod(out, source.st_mode & 07777) != 0) failTrash(errno, "fchmod", to);
  const timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(out, times) != 0) failTrash(errno, "futimens", to);
  if (::fsync(out) != 0) failTrash(errno, "fsync", to);
  return true;
}

// Copies the item at `from` (a folder with all it holds; a symbolic link as itself) to `to`, which
// must not exist yet. False, with nothing made, when something is already at `to`.
bool copyItemIntoTrash(const fs::path& from, const fs::path& to) {
  const struct stat source = statusOf(from, false);
  if (S_ISDIR(source.st_mode)) {
    // Starts as 0700 whatever the source's mode: a copy made 0555 at once would refuse its own
    // children.
    if (::mkdir(to.c_str(), 0700) != 0) {
      if (errno == EEXIST) return false;
      failTrash(errno, "mkdir", to);
    }
    for (const auto& entry : fs::directory_iterator(from)) {
      ServedDiskCalls::progressed();
      const fs::path inner = to / entry.path().filename();
      // The folder was just made here, so a taken name inside it is an error, not a reason to try
      // another name for the whole item.
      if (!copyItemIntoTrash(entry.path(), inner)) failTrash(EEXIST, "copy", inner);
    }
    syncTrashFolder(to);
    // Mode and times come after the children, since each entry added changes the folder's
    // modification time.
    if (::chmod(to.c_str(), source.st_mode & 07777) != 0) failTrash(errno, "chmod", to);
    setTrashCopyTimes(to, source);
    return true;
  }
  if (S_ISLNK(source.st_mode)) {
    std::error_code error;
    const fs::path target = fs::read_symlink(from, error);
    if (error) failTrash(error.value(), "readlink", from);
    if (::symlink(target.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return false;
      failTrash(errno, "symlink", to);
    }
    setTrashCopyTimes(to, source);
    return true;
  }
  // Sockets, pipes and devices have no contents to copy, so one of them anywhere in a folder fails
  // the whole copy.
  if (!S_ISREG(source.st_mode)) failTrash(ENOTSUP, "copy to the trash of", from);
  return copyFileIntoTrash(from, to, source);
}

// Local time without a zone offset, in the form 2024-03-09T17:05:00.
std::string localDateTime(Date date) {
  const std::time_t seconds = static_cast<std::time_t>(dates::wholeSecondsSince1970(date));
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return std::string(text, length);
}

}  // namespace

Trash::Trash(fs::path homeTrash, uid_t uid) : homeTrash_(std::move(homeTrash)), uid_(uid) {}

// Climbs to the nearest ancestor that can be examined, so a folder not made yet gets the device it
// would be created on. Throws once no parent is left to try.
dev_t Trash::deviceOf(const fs::path& path) const {
  fs::path current = path;
  for (;;) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) return info.st_dev;
    if (!current.has_relative_path()) failTrash(errno, "stat", current);
    current = current.parent_path();
  }
}

bool Trash::renameWithoutReplacing(const fs::path& from, const fs::path& to) const {
  return ExclusiveRename::rename(from, to) == ExclusiveRename::Outcome::renamed;
}

fs::path Trash::homeTrashOfCurrentUser() { return UserDefaultsFolders::fromEnvironment().dataHome / "Trash"; }

// Climbs until the parent lies on another device. With a disk mounted at /media/usb,
// /media/usb/photos/2020 climbs to /media/usb and stops, as /media differs; on the root file
// system the climb ends at "/".
fs::path Trash::topDirectory(const fs::path& folder) {
  fs::path current = realFolder(folder);
  const dev_t device = statusOf(current, true).st_dev;
  while (current.has_relative_path()) {
    const fs::path parent = current.parent_path();
    if (statusOf(parent, true).st_dev != device) break;
    current = parent;
  }
  return current;
}

// Works on bytes, not characters: a space becomes %20 and a UTF-8 "é" becomes %C3%A9, while "/"
// stays as the separator. A newline in a name becomes %0A and so cannot start a line of its own in
// the info file. The unsigned byte matters, as a negative char would index outside hex.
std::string Trash::percentEncoded(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '_' || byte == '.' || byte == '~' || byte == '/';
    if (kept) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string Trash::trashInfo(std::string_view path, Date deletedAt) {
  return "[Trash Info]\nPath=" + percentEncoded(path) + "\nDeletionDate=" + localDateTime(deletedAt) + "\n";
}

// The number goes before the last extension: attempt 2 turns "photo.jpg" into "photo 2.jpg" and
// "a.tar.gz" into "a.tar 2.gz". A name whose only dot leads it has no extension, so ".profile"
// becomes ".profile 2".
std::string Trash::candidateName(const std::string& name, int attempt) {
  if (attempt <= 1) return name;
  const auto dot = name.rfind('.');
  const std::string suffix = " " + std::to_string(attempt);
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

fs::path Trash::trashOfMount(const fs::path& topDirectory) const {
  const std::string uid = std::to_string(uid_);
  // The shared folder counts only when an administrator made it safe: a real folder, sticky.
  const fs::path shared = topDirectory / ".Trash";
  struct stat info {};
  if (::lstat(shared.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) {
    try {
      const fs::path own = shared / uid;
      makePrivateFolder(own);
      return own;
    } catch (const std::system_error&) {
      // Unusable for this user: the per-user folder beside it serves instead.
    }
  }
  const fs::path own = topDirectory / (".Trash-" + uid);
  makePrivateFolder(own);
  // makePrivateFolder accepts a folder that already exists, so its owner still has to be compared.
  if (statusOf(own, false).st_uid != uid_) failTrash(EPERM, "trash folder of another user", own);
  return own;
}

fs::path Trash::moveToTrash(const fs::path& item, Date deletedAt) {
  // A path ending in a slash has an empty filename and is refused here.
  if (!item.has_filename()) failTrash(EINVAL, "move to trash", item);
  const fs::path folder = realFolder(item.has_parent_path() ? item.parent_path() : fs::path("."));
  // Recorded in the info file; the item itself is moved by the path it was given, so a caller
  // that reaches it through a held folder's descriptor keeps every step in that folder.
  const fs::path original = folder / item.filename();
  // Throws for an item that does not exist before any trash folder is made for it.
  statusOf(item, false);
  const dev_t device = deviceOf(original.parent_path());

  fs::create_directories(homeTrash_);
  if (deviceOf(homeTrash_) == device) return moveInto(homeTrash_, item, original.string(), deletedAt);

  fs::path mountTrash;
  fs::path top;
  try {
    top = topDirectory(folder);
    mountTrash = trashOfMount(top);
  } catch (const std::system_error& mountFailure) {
    // No trash on the item's own file system: the home trash is the last place left; the item is
    // copied there across file systems.
    const std::string why = mountFailure.what();
    try {
      return moveInto(homeTrash_, item, original.string(), deletedAt);
    } catch (const std::system_error& homeFailure) {
      // The home trash's failure stays nested and gives the code; the message also tells why the
      // mount's trash was not usable.
      std::throw_with_nested(
          std::system_error(homeFailure.code(), "no trash for " + original.string() + " (" + why + ")"));
    }
  }
  // A mount's trash records the path relative to its top, which holds wherever the disk is mounted
  // next: /media/usb/photos/a.jpg is stored as photos/a.jpg. This call stands outside the try, so
  // a failure here does not fall back to the home trash.
  return moveInto(mountTrash, item, original.lexically_relative(top).string(), deletedAt);
}

fs::path Trash::moveInto(const fs::path& trash, const fs::path& item, const std::string& infoPath,
                         Date deletedAt) const {
  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  makePrivateFolder(trash);
  makePrivateFolder(files);
  makePrivateFolder(info);
  const std::string contents = trashInfo(infoPath, deletedAt);
  const std::string name = item.filename().string();
  for (int attempt = 1; attempt <= maximumAttempts; ++attempt) {
    const std::string trashName = candidateName(name, attempt);
    const fs::path infoFile = info / (trashName + ".trashinfo");
    // Creating the info file exclusively is what reserves the name: of two movers trying the same
    // one, the second gets EEXIST and goes on to the next.
    const int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      failTrash(errno, "create", infoFile);
    }
    const fs::path destination = files / trashName;
    Placement placement = Placement::nameTaken;
    try {
      {
        // The info file is written, flushed and closed before the item moves, so an item placed in
        // the trash already has its record. If either step throws, the reservation is withdrawn.
        const FileDescriptor owned(fd);
        writeAllOf(fd, contents, infoFile);
      }
      placement = placeInTrash(item, destination);
    } catch (...) {
      ::unlink(infoFile.c_str());
      throw;
    }
    if (placement == Placement::renamed) return destination;
    if (placement == Placement::copied) {
      // The copy and its info file stay in the trash even when the original cannot be removed.
      std::error_code removal;
      fs::remove_all(item, removal);
      // Thrown although the copy is complete, so a caller seeing this error may find the item both
      // in the trash and, at least in part, at its old place.
      if (removal) failTrash(removal.value(), "remove after copying to the trash", item);
      return destination;
    }
    // A stray entry under that name without an info file: leave it and take the next name.
    ::unlink(infoFile.c_str());
  }
  failTrash(EEXIST, "no free name in the trash for", item);
}

// Tries the rename first and copies only when it fails for crossing file systems; any other
// failure passes on to moveInto, which removes the info file.
Trash::Placement Trash::placeInTrash(const fs::path& item, const fs::path& destination) const {
  try {
    return renameWithoutReplacing(item, destination) ? Placement::renamed : Placement::nameTaken;
  } catch (const std::system_error& failure) {
    if (failure.code() != std::errc::cross_device_link) throw;
  }
  try {
    if (!copyItemIntoTrash(item, destination)) return Placement::nameTaken;
    // Makes the copy's own entry durable before moveInto deletes the original.
    syncTrashFolder(destination.parent_path());
  } catch (...) {
    // Only a copy of our own can be at the destination now: an entry already there ends the copy
    // before anything is made.
    std::error_code ignored;
    // A failed clean-up is ignored so that the error which ended the copy is the one reported.
    fs::remove_all(destination, ignored);
    throw;
  }
  return Placement::copied;
}

}  // namespace kestrova
