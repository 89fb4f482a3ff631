#include "agent/index/IndexDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "agent/common/AgentLogLimiter.h"
#include "platform/files/DirectoryListing.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/RootDirectories.h"
#include "platform/time/Clock.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

constexpr unsigned statxFields = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;

struct DirectoryCloser {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  if (suffix.empty() || suffix.size() > text.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t at = 0; at < suffix.size(); ++at) {
    const auto lower = [](char character) {
      return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
    };
    if (lower(tail[at]) != lower(suffix[at])) return false;
  }
  return true;
}

// Printable ASCII as is, every other byte as \xNN: the log line stays valid text whatever the name.
std::string escapedForLog(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string escaped;
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      escaped += character;
    } else {
      escaped += "\\x";
      escaped += digits[byte >> 4];
      escaped += digits[byte & 0x0F];
    }
  }
  return escaped;
}

void reportUnencodableName(std::string_view folder, std::string_view name, const IndexDiskOptions& options) {
  const std::string line = "index: skipped an entry of " + escapedForLog(folder) +
                           " whose name is not valid UTF-8: " + escapedForLog(name);
  if (options.log) {
    options.log(line);
  } else {
    AgentLogLimiter::shared().log(line, "index", SystemClock::shared().now());
  }
}

// The entry for an examined object, or nothing when its type, name or exclusion rules leave it out.
std::optional<IndexDiskEntry> entryOf(std::string_view name, const struct statx& info, const IndexRootContext& root,
                                      const IndexExclusions& exclusions, const IndexDiskOptions& options) {
  if (info.stx_ino == 0) return std::nullopt;
  V3ItemKind kind;
  if (S_ISDIR(info.stx_mode)) {
    kind = IndexDisk::isPackage(name, options.packageSuffixes) ? V3ItemKind::package : V3ItemKind::folder;
  } else if (S_ISREG(info.stx_mode)) {
    kind = V3ItemKind::file;
  } else {
    return std::nullopt;
  }
  if (exclusions.excludesDiskEntry(name, kind)) return std::nullopt;

  IndexDiskEntry entry;
  entry.name = std::string(name);
  entry.kind = kind;
  entry.size = kind == V3ItemKind::file ? static_cast<std::int64_t>(info.stx_size) : 0;
  entry.mtime = info.stx_mtime.tv_sec;
  entry.fileKey = root.fileKey(makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino);
  if ((info.stx_mask & STATX_BTIME) != 0) {
    entry.birth = std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec);
  }
  return entry;
}

// Directory entry types that can never become an index entry; they are dropped without a statx.
bool isOtherType(unsigned char type) {
  return type == DT_LNK || type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

}  // namespace

IndexListing IndexDisk::list(const std::string& path, const IndexRootContext& root, const IndexExclusions& exclusions,
                             const IndexDiskOptions& options) {
  FileDescriptor folder;
  try {
    folder = DirectoryListing::openFolder(path);  // beneath its held root, if any
  } catch (const std::system_error& failure) {
    const int error = failure.code().value();
    // A folder replaced by a link is gone as a folder; a path leading out of its root is
    // unreadable, so nothing is concluded about the rows already there. ESTALE is the held root's
    // refusal: its path no longer leads to the folder it holds.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return IndexListing::missing();
    if (error == ESTALE) return IndexListing::rootAway();
    return IndexListing::unreadable();
  }
  std::unique_ptr<DIR, DirectoryCloser> stream(::fdopendir(folder.get()));
  if (!stream) return IndexListing::unreadable();
  folder.release();  // the stream owns the descriptor now

  const int folderFd = ::dirfd(stream.get());
  std::vector<IndexDiskEntry> entries;
  // readdir() returning nothing ends the listing, whether the stream ended or failed.
  while (const dirent* record = ::readdir(stream.get())) {
    const std::string_view name(record->d_name);
    if (name.empty() || name.front() == '.') continue;  // ".", ".." and every hidden name
    if (isOtherType(record->d_type)) continue;
    if (!UnicodeText::isWellFormedUtf8(name)) {
      reportUnencodableName(path, name, options);
      continue;
    }
    struct statx info {};
    if (::statx(folderFd, record->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, statxFields, &info) != 0) continue;
    if (auto entry = entryOf(name, info, root, exclusions, options)) entries.push_back(std::move(*entry));
  }
  return IndexListing::listed(std::move(entries));
}

bool IndexDisk::opens(const std::string& path) {
  try {
    return DirectoryListing::openFolder(path).valid();
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<IndexDiskEntry> IndexDisk::entry(std::string_view name, const std::string& path,
                                               const IndexRootContext& root, const IndexExclusions& exclusions,
                                               const IndexDiskOptions& options) {
  if (name.empty() || name.front() == '.') return std::nullopt;
  if (!UnicodeText::isWellFormedUtf8(name)) {
    const auto slash = path.rfind('/');
    reportUnencodableName(slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash),
                          name, options);
    return std::nullopt;
  }
  struct statx info {};
  if (RootDirectories::shared().locate(path)) {
    // Examined in its folder as reached beneath the root: no link on the way, no swapped root.
    RootDirectory::Parent parent;
    try {
      parent = RootDirectories::shared().parentOf(path);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    if (::statx(parent.folder.get(), parent.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, statxFields,
                &info) != 0) {
      return std::nullopt;
    }
  } else if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, statxFields, &info) != 0) {
    return std::nullopt;
  }
  return entryOf(name, info, root, exclusions, options);
}

std::optional<std::string> IndexDisk::currentPath(std::string_view, const IndexRootContext&) { return std::nullopt; }

bool IndexDisk::isPackage(std::string_view name, const std::vector<std::string>& packageSuffixes) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || name.back() == '.') return false;
  for (const auto& suffix : packageSuffixes) {
    if (endsWithIgnoringAsciiCase(name, suffix)) return true;
  }
  return false;
}

}  // namespace kestrova
