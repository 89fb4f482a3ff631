#include "platform/events/FileEventStream.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/events/FileEventError.h"
#include "platform/files/FileDescriptor.h"
#include "platform/process/AllocatorTuning.h"

namespace kestrova {
namespace {

using SteadyClock = std::chrono::steady_clock;

// IN_EXCL_UNLINK: a file unlinked while still open stops reporting, as it has left the tree.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_EXCL_UNLINK | IN_ONLYDIR;

bool isWatchLimit(int errorNumber) { return errorNumber == ENOSPC || errorNumber == ENOMEM; }

std::uint32_t itemFlags(std::uint32_t mask) {
  std::uint32_t flags = 0;
  if (mask & IN_CREATE) flags |= fileEventFlags::itemCreated;
  if (mask & IN_DELETE) flags |= fileEventFlags::itemRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= fileEventFlags::itemRenamed;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= fileEventFlags::itemModified;
  if (mask & IN_ATTRIB) flags |= fileEventFlags::itemAttributesChanged;
  if (mask & IN_ISDIR) flags |= fileEventFlags::itemIsFolder;
  return flags;
}

bool isFolderEntry(const std::string& path, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

class FileEventStream::Engine {
 public:
  Engine(std::vector<std::string> rootPaths, std::chrono::microseconds latency, Callback callback)
      : roots_(std::move(rootPaths)), latency_(std::max(latency, std::chrono::microseconds(0))),
        callback_(std::move(callback)) {
    inotify_ = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_.valid()) throw FileEventError::unavailable(errno);
    control_ = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!control_.valid()) throw FileEventError::unavailable(errno);
  }

  ~Engine() { stop(); }

  void start() {
    for (const auto& root : roots_) {
      const int watch = ::inotify_add_watch(inotify_.get(), root.c_str(), kFolderMask);
      if (watch >= 0) {
        rootWatches_.insert(watch);
      } else if (!isWatchLimit(errno)) {
        throw FileEventError::watchFailed(root, errno);
      }
    }
    for (const auto& root : roots_) watchTree(root, false, true);
    publishCounts();
    {
      std::lock_guard guard(controlLock_);
      running_ = true;
    }
    {
      std::lock_guard guard(registryLock());
      startedEngines().insert(this);
    }
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard guard(registryLock());
      startedEngines().erase(this);
    }
    {
      std::lock_guard guard(controlLock_);
      stopRequested_ = true;
    }
    wakeThread();
    if (thread_.joinable()) thread_.join();
    // Closing the instance drops every watch at once.
    inotify_.reset();
  }

  void flush() {
    std::unique_lock guard(controlLock_);
    if (!running_) return;
    const std::uint64_t ticket = ++flushRequested_;
    guard.unlock();
    wakeThread();
    guard.lock();
    flushed_.wait(guard, [&] { return flushCompleted_ >= ticket || !running_; });
  }

  void releaseHeapTop() {
    {
      std::lock_guard guard(controlLock_);
      if (!running_) return;
      heapTopRequested_ = true;
    }
    wakeThread();
  }

  bool delivering() const {
    std::lock_guard guard(controlLock_);
    return running_;
  }

  std::optional<WatchShortfall> watchShortfall() const {
    std::lock_guard guard(countsLock_);
    return publishedShortfall_;
  }

  std::size_t watchedFolderCount() const {
    std::lock_guard guard(countsLock_);
    return publishedWatchCount_;
  }

  const std::vector<std::string>& rootPaths() const { return roots_; }

  static WatchTally tally() {
    WatchTally total;
    std::lock_guard registryGuard(registryLock());
    for (const Engine* engine : startedEngines()) {
      std::lock_guard guard(engine->countsLock_);
      total.streams += 1;
      total.watchedFolders += engine->publishedWatchCount_;
      total.neededFolders +=
          engine->publishedShortfall_ ? engine->publishedShortfall_->neededFolders : engine->publishedWatchCount_;
    }
    return total;
  }

 private:
  // Lock order: the registry's lock, then an engine's counts lock.
  static std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
  }
  static std::set<const Engine*>& startedEngines() {
    static std::set<const Engine*> engines;
    return engines;
  }

  void wakeThread() {
    const std::uint64_t one = 1;
    if (control_.valid()) {
      [[maybe_unused]] const auto written = ::write(control_.get(), &one, sizeof one);
    }
  }

  void run() {
    if (!pending_.empty()) batchOpenedAt_ = SteadyClock::now();
    pollfd descriptors[2] = {{inotify_.get(), POLLIN, 0}, {control_.get(), POLLIN, 0}};
    for (;;) {
      int timeoutMilliseconds = -1;
      if (batchOpenedAt_) {
        const auto remaining = *batchOpenedAt_ + latency_ - SteadyClock::now();
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
        timeoutMilliseconds = static_cast<int>(std::clamp<std::int64_t>(milliseconds, 0, 60'000));
      }
      if (::poll(descriptors, 2, timeoutMilliseconds) < 0 && errno != EINTR) break;

      std::uint64_t flushTicket = 0;
      bool releaseHeapTop = false;
      if (descriptors[1].revents & POLLIN) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] auto readBytes = ::read(control_.get(), &ignored, sizeof ignored);
        std::lock_guard guard(controlLock_);
        if (stopRequested_) break;
        flushTicket = flushRequested_;
        releaseHeapTop = std::exchange(heapTopRequested_, false);
      }
      if (releaseHeapTop) AllocatorTuning::releaseHeapTop();
      if ((descriptors[0].revents & POLLIN) || flushTicket > 0) readAvailable();
      if (!pending_.empty() && !batchOpenedAt_) batchOpenedAt_ = SteadyClock::now();
      if (flushTicket > 0 || (batchOpenedAt_ && SteadyClock::now() >= *batchOpenedAt_ + latency_)) deliver();
      if (flushTicket > 0) {
        std::lock_guard guard(controlLock_);
        flushCompleted_ = std::max(flushCompleted_, flushTicket);
        flushed_.notify_all();
      }
    }
    std::lock_guard guard(controlLock_);
    running_ = false;
    flushed_.notify_all();
  }

  void deliver() {
    batchOpenedAt_.reset();
    publishCounts();
    if (pending_.empty()) return;
    std::vector<FileEvent> batch;
    batch.swap(pending_);
    callback_(batch);
  }

  // Reads until the kernel queue is empty.
  void readAvailable() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t count = ::read(inotify_.get(), buffer, sizeof buffer);
      if (count <= 0) {
        if (count < 0 && errno == EINTR) continue;
        break;
      }
      for (ssize_t offset = 0; offset < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      dropFoldersMovedAway();
    }
  }

  void handle(const inotify_event& event) {
    if (event.wd < 0) {
      if (event.mask & IN_Q_OVERFLOW) {
        pending_.push_back({roots_.front(), fileEventFlags::kernelDropped});
        // Folders created while events were lost have no watch yet; the walk notes afresh which
        // of them refuse one.
        refusedFolders_.clear();
        for (const auto& root : roots_) watchTree(root, false, true);
      }
      return;
    }
    const auto found = pathByWatch_.find(event.wd);
    if (found == pathByWatch_.end()) return;  // a watch already given up

    if (event.mask & IN_IGNORED) {
      const bool isRoot = rootWatches_.count(event.wd) > 0;
      const std::vector<std::string> roots = isRoot ? rootPathsOf(event.wd) : std::vector<std::string>{};
      forget(event.wd);
      reportRootChanged(event.wd, roots);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A subfolder's own removal or move was already reported by its parent.
      if (rootWatches_.count(event.wd) == 0) return;
      const std::vector<std::string> roots = rootPathsOf(event.wd);
      reportRootChanged(event.wd, roots);
      if (event.mask & IN_MOVE_SELF) dropRootPathsBesideOthers(event.wd);
      return;
    }

    const std::string folder = found->second;
    const std::vector<std::string> others = otherPathsOf(event.wd);
    handleUnder(event, folder);
    for (const auto& other : others) handleUnder(event, other);
  }

  // One event of a folder's watch, told under one of the paths that lead to the folder.
  void handleUnder(const inotify_event& event, const std::string& folder) {
    if (event.mask & IN_UNMOUNT) {
      pending_.push_back({folder, fileEventFlags::unmounted});
      return;
    }
    const std::string path = event.len > 0 ? folder + "/" + event.name : folder;
    pending_.push_back({path, itemFlags(event.mask)});
    if (event.mask & IN_ISDIR) {
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) watchTree(path, true, false);
      if (event.mask & IN_MOVED_FROM) noteMovedAway(path);
      if (event.mask & (IN_DELETE | IN_MOVED_FROM)) takeRefusedAtOrBelow(path);
    }
    // A folder's own watch tells of the folder itself with an empty name; its parent's, with IN_ISDIR.
    if ((event.mask & IN_ATTRIB) && ((event.mask & IN_ISDIR) || event.len == 0)) watchRefusedAtOrBelow(path);
  }

  // A change of a folder's attributes is what makes it readable or searchable again (its mode,
  // owner or access list): the folders at or below it whose watch was refused are walked again,
  // what they hold reported as created, since none of it was seen. One still refused is noted
  // again by its walk.
  void watchRefusedAtOrBelow(const std::string& folder) {
    for (const auto& refused : takeRefusedAtOrBelow(folder)) watchTree(refused, true, false);
  }

  // Removes from refusedFolders_, and returns in path order, `folder` and the folders below it.
  std::vector<std::string> takeRefusedAtOrBelow(const std::string& folder) {
    std::vector<std::string> taken;
    if (refusedFolders_.empty()) return taken;
    if (refusedFolders_.erase(folder) > 0) taken.push_back(folder);
    const std::string prefix = folder + "/";
    auto it = refusedFolders_.lower_bound(prefix);
    while (it != refusedFolders_.end() && it->starts_with(prefix)) {
      taken.push_back(*it);
      it = refusedFolders_.erase(it);
    }
    return taken;
  }

  // `roots`: the paths of the watch that are roots; a folder can be more than one of them.
  void reportRootChanged(int watch, const std::vector<std::string>& roots) {
    rootWatches_.erase(watch);
    for (const auto& root : roots) pending_.push_back({root, fileEventFlags::rootChanged});
  }

  // Watches `top` and every folder below it. inotify answers a second watch on the same folder
  // with the watch it already has: a folder moved within the trees keeps its watches, whose paths
  // are brought up to date, and a folder reached by a second path gains that path (remember).
  // With `reportContents`, everything found below `top` is reported as created, since it may have
  // appeared before the watch did. A root given as a symbolic link to a folder is followed
  // (`followTop`); links below it never are.
  void watchTree(const std::string& top, bool reportContents, bool followTop) {
    std::vector<std::string> folders{top};
    std::unordered_set<std::string> movedHere;  // folders of this walk that had a watch under another path
    bool limitReported = false;
    while (!folders.empty()) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      if (!limitReached_) {
        const bool follow = followTop && folder == top;
        const int watch =
            ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderMask | (follow ? 0u : IN_DONT_FOLLOW));
        if (watch >= 0) {
          if (remember(watch, folder)) reportMovedHere(folder, movedHere);
          if (!refusedFolders_.empty()) refusedFolders_.erase(folder);
        } else if (isWatchLimit(errno)) {
          limitReached_ = true;
        } else {
          // Unreadable (the folder, or one above it that cannot be searched): walked again once
          // a folder at or above it changes attributes. A folder that vanished or is no longer
          // a folder has gone through a removal or a move, whose own event tells of it.
          if (errno == EACCES) refusedFolders_.insert(folder);
          continue;  // nothing to list either
        }
      }
      if (limitReached_ && !watchByPath_.count(folder)) {
        ++unwatchedFolders_;
        if (!limitReported) {
          pending_.push_back({folder, fileEventFlags::mustScanSubfolders});
          limitReported = true;
        }
      }
      listInto(folder, folders, reportContents);
    }
  }

  void listInto(const std::string& folder, std::vector<std::string>& folders, bool reportContents) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return;
    while (const dirent* entry = ::readdir(directory)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string child = folder + "/" + entry->d_name;
      const bool isFolder = isFolderEntry(child, *entry);
      if (reportContents) {
        pending_.push_back({child, fileEventFlags::itemCreated | (isFolder ? fileEventFlags::itemIsFolder : 0u)});
      }
      if (isFolder) folders.push_back(std::move(child));
    }
    ::closedir(directory);
  }

  // Adds `folder` to the paths of `watch`. True when the watch was known under other paths of
  // which some no longer lead to it: the folder moved within the trees, and those are dropped.
  // The others stay: the folder is reached by each of them (a root given as a link to a folder in
  // another root, say). Links below a root are never followed, so within the same roots a folder
  // has one path and another one found there is a move, with no need to look. A root's own path
  // stays until its watch reports the root moved or removed.
  bool remember(int watch, const std::string& folder) {
    watchByPath_[folder] = watch;
    const auto [entry, inserted] = pathByWatch_.try_emplace(watch, folder);
    if (inserted || entry->second == folder) return false;
    std::vector<std::string> known = otherPathsOf(watch);
    if (std::find(known.begin(), known.end(), folder) != known.end()) return false;
    known.insert(known.begin(), entry->second);

    std::vector<std::string> kept;
    for (auto& path : known) {
      if (isRootPath(path) || (!underTheSameRoots(path, folder) && watchedFolderIsAt(watch, path))) {
        kept.push_back(std::move(path));
      } else if (const auto byPath = watchByPath_.find(path); byPath != watchByPath_.end() && byPath->second == watch) {
        watchByPath_.erase(byPath);
      }
    }
    const bool moved = kept.size() < known.size();
    kept.push_back(folder);
    setPaths(watch, std::move(kept));
    return moved;
  }

  // The paths of `watch` beside its first; none for a folder reached by one path only.
  std::vector<std::string> otherPathsOf(int watch) const {
    if (morePathsByWatch_.empty()) return {};
    const auto found = morePathsByWatch_.find(watch);
    return found == morePathsByWatch_.end() ? std::vector<std::string>{} : found->second;
  }

  bool hasPath(int watch, const std::string& path) const {
    const auto found = pathByWatch_.find(watch);
    if (found == pathByWatch_.end()) return false;
    if (found->second == path) return true;
    const auto others = otherPathsOf(watch);
    return std::find(others.begin(), others.end(), path) != others.end();
  }

  bool underTheSameRoots(const std::string& one, const std::string& other) const {
    const auto isUnder = [](const std::string& path, const std::string& root) {
      return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
    };
    return std::all_of(roots_.begin(), roots_.end(),
                       [&](const std::string& root) { return isUnder(one, root) == isUnder(other, root); });
  }

  bool isRootPath(const std::string& path) const {
    return std::find(roots_.begin(), roots_.end(), path) != roots_.end();
  }

  std::vector<std::string> rootPathsOf(int watch) const {
    std::vector<std::string> roots;
    const auto found = pathByWatch_.find(watch);
    if (found == pathByWatch_.end()) return roots;
    if (isRootPath(found->second)) roots.push_back(found->second);
    for (const auto& other : otherPathsOf(watch)) {
      if (isRootPath(other)) roots.push_back(other);
    }
    return roots;
  }

  // `paths` must not be empty; the first becomes the watch's first.
  void setPaths(int watch, std::vector<std::string> paths) {
    pathByWatch_[watch] = std::move(paths.front());
    paths.erase(paths.begin());
    if (paths.empty()) {
      morePathsByWatch_.erase(watch);
    } else {
      morePathsByWatch_[watch] = std::move(paths);
    }
  }

  // Takes `path` from the paths of `watch`; true when it was the last, the watch then forgotten.
  bool dropPath(int watch, const std::string& path) {
    const auto found = pathByWatch_.find(watch);
    if (found == pathByWatch_.end()) return false;
    std::vector<std::string> paths = otherPathsOf(watch);
    paths.insert(paths.begin(), found->second);
    std::erase(paths, path);
    if (const auto byPath = watchByPath_.find(path); byPath != watchByPath_.end() && byPath->second == watch) {
      watchByPath_.erase(byPath);
    }
    if (paths.empty()) {
      forget(watch);
      return true;
    }
    setPaths(watch, std::move(paths));
    return false;
  }

  // A root that moved no longer leads to its folder; when the folder is still reached by paths
  // that are not roots (it moved within another root), those alone are kept.
  void dropRootPathsBesideOthers(int watch) {
    if (!morePathsByWatch_.contains(watch)) return;
    std::vector<std::string> paths = otherPathsOf(watch);
    paths.insert(paths.begin(), pathByWatch_.at(watch));
    if (std::all_of(paths.begin(), paths.end(), [&](const std::string& path) { return isRootPath(path); })) return;
    for (const auto& path : paths) {
      if (isRootPath(path)) dropPath(watch, path);
    }
  }

  // A folder found by a walk under a path other than its watch's was moved within the trees, and
  // its move may have raised no event here: moved into a folder that had no watch yet, the move
  // came before that folder's watch did. It is reported as renamed, once per moved subtree (the
  // folders below it moved with it).
  void reportMovedHere(const std::string& folder, std::unordered_set<std::string>& movedHere) {
    const auto slash = folder.rfind('/');
    const bool parentMoved = slash != std::string::npos && movedHere.contains(folder.substr(0, slash));
    movedHere.insert(folder);
    // The walk of a folder moved in starts right after that move's own event.
    const bool reported =
        !pending_.empty() && pending_.back().path == folder && (pending_.back().flags & fileEventFlags::itemRenamed);
    if (!parentMoved && !reported) {
      pending_.push_back({folder, fileEventFlags::itemRenamed | fileEventFlags::itemIsFolder});
    }
  }

  void forget(int watch) {
    const auto found = pathByWatch_.find(watch);
    if (found == pathByWatch_.end()) return;
    std::vector<std::string> paths = otherPathsOf(watch);
    paths.push_back(found->second);
    for (const auto& path : paths) {
      const auto byPath = watchByPath_.find(path);
      if (byPath != watchByPath_.end() && byPath->second == watch) watchByPath_.erase(byPath);
    }
    pathByWatch_.erase(found);
    morePathsByWatch_.erase(watch);
  }

  // A folder moved out of the trees keeps its watches in the kernel; its events would come back
  // under paths that no longer exist. The watches are noted by descriptor when the folder leaves,
  // not by path: a folder made again under the same name in the same chunk has new watches under
  // the old paths, and those must stay.
  void noteMovedAway(const std::string& folder) {
    if (auto exact = watchByPath_.find(folder); exact != watchByPath_.end()) {
      watchesMovedAway_.emplace_back(exact->second, folder);
    }
    const std::string prefix = folder + "/";
    for (auto it = watchByPath_.lower_bound(prefix); it != watchByPath_.end() && it->first.starts_with(prefix); ++it) {
      watchesMovedAway_.emplace_back(it->second, it->first);
    }
  }

  // Releases the watches noted as moved away that no move into the trees read in the same chunk
  // gave a new path, unless the folder at that path is the watched one: events are read after the
  // fact, so the watch found under a name that a folder left may be another folder's, one that
  // took the name later.
  void dropFoldersMovedAway() {
    for (const auto& [watch, oldPath] : watchesMovedAway_) {
      if (!hasPath(watch, oldPath) || watchedFolderIsAt(watch, oldPath)) continue;
      // A folder still reached by another path keeps its watch under that one.
      if (dropPath(watch, oldPath)) ::inotify_rm_watch(inotify_.get(), watch);
    }
    watchesMovedAway_.clear();
  }

  // inotify answers a watch asked for again with the one the folder has, so asking tells which
  // folder lies at `path` now. A watch the question made is given back at once.
  bool watchedFolderIsAt(int watch, const std::string& path) {
    const std::uint32_t follow = isRootPath(path) ? 0u : IN_DONT_FOLLOW;
    const int found = ::inotify_add_watch(inotify_.get(), path.c_str(), kFolderMask | follow);
    if (found == watch) return true;
    if (found >= 0 && !pathByWatch_.count(found)) ::inotify_rm_watch(inotify_.get(), found);
    return false;
  }

  void publishCounts() {
    std::lock_guard guard(countsLock_);
    publishedWatchCount_ = pathByWatch_.size();
    if (limitReached_) {
      publishedShortfall_ = WatchShortfall{pathByWatch_.size(), pathByWatch_.size() + unwatchedFolders_};
    }
  }

  const std::vector<std::string> roots_;
  const std::chrono::microseconds latency_;
  const Callback callback_;
  FileDescriptor inotify_;
  FileDescriptor control_;  // an eventfd that wakes the thread for flush, stop and releaseHeapTop

  // Owned by start() until the thread runs, then by the thread alone.
  std::unordered_map<int, std::string> pathByWatch_;  // the first path each watch was added under
  // The other paths of a folder reached by several: rare, so a watch reached by one costs nothing here.
  std::unordered_map<int, std::vector<std::string>> morePathsByWatch_;
  std::map<std::string, int> watchByPath_;  // ordered, so a subtree is one range
  std::unordered_set<int> rootWatches_;
  std::vector<std::pair<int, std::string>> watchesMovedAway_;  // descriptor, path when it left
  std::set<std::string> refusedFolders_;  // watch refused for want of permission; ordered like watchByPath_
  std::vector<FileEvent> pending_;
  std::optional<SteadyClock::time_point> batchOpenedAt_;
  bool limitReached_ = false;
  std::size_t unwatchedFolders_ = 0;

  mutable std::mutex countsLock_;  // guards the two copies below, read by any thread
  std::size_t publishedWatchCount_ = 0;
  std::optional<WatchShortfall> publishedShortfall_;

  mutable std::mutex controlLock_;  // guards the flags below
  std::condition_variable flushed_;
  bool running_ = false;
  bool stopRequested_ = false;
  std::uint64_t flushRequested_ = 0;
  std::uint64_t flushCompleted_ = 0;
  bool heapTopRequested_ = false;

  std::thread thread_;
};

FileEventStream::FileEventStream(std::vector<std::string> rootPaths, std::chrono::microseconds latency,
                                 Callback callback)
    : engine_(std::make_unique<Engine>(std::move(rootPaths), latency, std::move(callback))) {}

FileEventStream::~FileEventStream() = default;

void FileEventStream::start() { engine_->start(); }
void FileEventStream::stop() { engine_->stop(); }
void FileEventStream::flush() { engine_->flush(); }
void FileEventStream::releaseHeapTop() { engine_->releaseHeapTop(); }
bool FileEventStream::delivering() const { return engine_->delivering(); }
std::optional<FileEventStream::WatchShortfall> FileEventStream::watchShortfall() const {
  return engine_->watchShortfall();
}
std::size_t FileEventStream::watchedFolderCount() const { return engine_->watchedFolderCount(); }
const std::vector<std::string>& FileEventStream::rootPaths() const { return engine_->rootPaths(); }
FileEventStream::WatchTally FileEventStream::processWatchTally() { return Engine::tally(); }

}  // namespace kestrova
