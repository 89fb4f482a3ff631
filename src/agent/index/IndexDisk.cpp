#include "agent/index/IndexDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

// One look asked of a root's looker, shared with the caller, who may stop waiting for it.
struct PendingLook {
  explicit PendingLook(std::string lookedAt) : path(std::move(lookedAt)) {}
  const std::string path;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
};

// The thread that makes one root's looks, one after another, each marked under the root. Never
// destroyed: it may be held by the disk past the process's stop.
class RootLooker {
 public:
  explicit RootLooker(std::string root) : root_(std::move(root)) {}

  // The looker of `root`, started on first use; nothing when no thread can be started.
  static RootLooker* of(const std::string& root) {
    static std::mutex registryLock;
    static auto* lookers = new std::map<std::string, RootLooker*>();
    std::lock_guard guard(registryLock);
    if (const auto found = lookers->find(root); found != lookers->end()) return found->second;
    auto* looker = new RootLooker(root);
    try {
      std::thread([looker] { looker->run(); }).detach();
    } catch (const std::system_error&) {
      delete looker;
      return nullptr;
    }
    lookers->emplace(root, looker);
    return looker;
  }

  void ask(std::shared_ptr<PendingLook> look) {
    {
      std::lock_guard guard(lock_);
      looks_.push_back(std::move(look));
    }
    asked_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::shared_ptr<PendingLook> look;
      {
        std::unique_lock guard(lock_);
        asked_.wait(guard, [&] { return !looks_.empty(); });
        look = std::move(looks_.front());
        looks_.pop_front();
      }
      std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
      {
        const ServedDiskCalls::Mark mark(ServedDiskCalls::shared(), root_);
        struct stat info {};
        if (::lstat(look->path.c_str(), &info) == 0) found.emplace(info.st_dev, info.st_ino);
      }
      {
        std::lock_guard guard(look->lock);
        look->found = found;
        look->done = true;
      }
      look->finished.notify_all();
    }
  }

  const std::string root_;
  std::mutex lock_;  // guards looks_
  std::condition_variable asked_;
  std::deque<std::shared_ptr<PendingLook>> looks_;
};

}  // namespace

IndexDisk::Identity IndexDisk::identityWithin(const std::string& root, const std::string& path,
                                              std::chrono::milliseconds patience) {
  if (!ServedDiskCalls::shared().answering(root, patience)) return {};
  RootLooker* looker = RootLooker::of(root);
  if (looker == nullptr) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Identity{true, std::nullopt};
    return Identity{true, std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino)};
  }
  auto look = std::make_shared<PendingLook>(path);
  looker->ask(look);
  std::unique_lock guard(look->lock);
  if (!look->finished.wait_for(guard, patience, [&] { return look->done; })) return {};
  return Identity{true, look->found};
}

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
    return IndexListing::unreadable(error);
  }
  // Each call on the disk below is one step of the listing: the mark the caller holds is renewed
  // as each ends, so a folder of many entries, or a disk slow at every call, answers for as long as
  // its listing moves, and only a call that stands still tells the root as not answering.
  ServedDiskCalls::progressed();
  std::unique_ptr<DIR, DirectoryCloser> stream(::fdopendir(folder.get()));
  const int openError = errno;
  ServedDiskCalls::progressed();  // it looks at the folder (fstat)
  if (!stream) return IndexListing::unreadable(openError);
  folder.release();  // the stream owns the descriptor now

  const int folderFd = ::dirfd(stream.get());
  std::vector<IndexDiskEntry> entries;
  for (;;) {
    // readdir() answers nothing both at the end and on a failure; only errno tells them apart.
    errno = 0;
    const dirent* record = ::readdir(stream.get());
    const int readError = errno;
    ServedDiskCalls::progressed();
    if (record == nullptr) {
      if (readError != 0) return IndexListing::cutShort(readError);
      break;
    }
    const std::string_view name(record->d_name);
    if (name.empty() || name.front() == '.') continue;  // ".", ".." and every hidden name
    if (isOtherType(record->d_type)) continue;
    if (!UnicodeText::isWellFormedUtf8(name)) {
      reportUnencodableName(path, name, options);
      continue;
    }
    struct statx info {};
    const int examined = ::statx(folderFd, record->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, statxFields, &info);
    const int examineError = examined == 0 ? 0 : errno;
    ServedDiskCalls::progressed();
    if (examined != 0) {
      // Gone since it was read: not an entry. Any other failure (the folder's mode changed under
      // the listing, a disk error) leaves the entry unknown, and with it the folder's content.
      if (examineError == ENOENT) continue;
      return IndexListing::cutShort(examineError);
    }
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

IndexDiskLook IndexDisk::entryWithin(std::string_view name, const std::string& path, const IndexRootContext& root,
                                     const IndexExclusions& exclusions, std::chrono::milliseconds patience) {
  ServedDiskCalls& calls = ServedDiskCalls::shared();
  if (!calls.answering(root.path, patience)) return {};
  // Held by value: the call may outlive this frame, and the index it came from.
  auto found = std::make_shared<std::optional<IndexDiskEntry>>();
  const bool answered = calls.runWithin(
      root.path, patience, [found, name = std::string(name), path, root, exclusions] {
        *found = entry(name, path, root, exclusions);
      });
  if (!answered) return {};
  return IndexDiskLook{true, std::move(*found)};
}

bool IndexDisk::opensWithin(const std::string& root, std::chrono::milliseconds patience) {
  ServedDiskCalls& calls = ServedDiskCalls::shared();
  if (!calls.answering(root, patience)) return false;
  auto opened = std::make_shared<std::atomic<bool>>(false);
  const bool answered = calls.runWithin(root, patience, [opened, root] { *opened = opens(root); });
  return answered && *opened;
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
