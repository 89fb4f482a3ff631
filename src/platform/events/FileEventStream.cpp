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
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/events/FileEventError.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/process/AllocatorTuning.h"

namespace kestrova {
namespace {

using SteadyClock = std::chrono::steady_clock;

// IN_EXCL_UNLINK: a file unlinked while still open stops reporting, as it has left the tree.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_EXCL_UNLINK | IN_ONLYDIR;

bool isWatchLimit(int errorNumber) { return errorNumber == ENOSPC || errorNumber == ENOMEM; }

// The folder is there but may not be read by this process (or a folder above it not searched).
bool isPermissionRefusal(int errorNumber) { return errorNumber == EACCES || errorNumber == EPERM; }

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

// How long start() waits for one call of a root's walk: its caller (a root's return, on the run
// loop) must go on, and be stoppable, long before that root counts as not answering.
constexpr std::chrono::milliseconds kStartPatience{250};

// How often a thread that waits for walks looks again whether their roots still answer.
constexpr auto kWalkLookInterval = std::chrono::milliseconds(50);

// How often the stream's thread looks whether a root left unwalked at the start, for its disk did
// not answer, answers again.
constexpr auto kDeferredRootLookInterval = std::chrono::milliseconds(250);

// How long a root whose own watch was refused for want of permission waits before its walker asks
// for the watch again. Nothing above a root is watched, so no event says that it became readable.
constexpr auto kRefusedRootLookInterval = std::chrono::seconds(1);

struct FoundEntry {
  std::string path;
  bool isFolder = false;
};

// What a walker found at one folder of one walk, for the stream's thread, which alone keeps the
// paths of the watches. A step without a folder ends its walk.
struct WalkStep {
  std::uint64_t walk = 0;
  std::string folder;
  int watch = -1;
  int error = 0;              // why the watch was refused; 0 when watched or not asked for
  bool limitReached = false;  // the watch limit was met at this folder or before it
  int listError = 0;          // why the folder could not be listed whole; `entries` holds what was read
  std::vector<FoundEntry> entries;
  bool ended = false;
};

// One walk asked of a root's walker: `top` and every folder below it.
struct WalkRequest {
  std::uint64_t walk = 0;
  std::string top;
  bool followTop = false;
  bool rootWatch = false;  // the walk of start(): the outcome of the root's own watch is awaited
};

// What the stream and its walkers share. A walker may be held on a disk that stopped answering
// past the stream's stop, so this lives as long as the last of them: the instance stays open while
// a walker is inside a call on it (a closed descriptor's number could be another file's by then)
// and closes as soon as none is.
struct StreamShared {
  mutable std::mutex lock;  // guards everything below but the atomics
  std::condition_variable rootsWatched;
  FileDescriptor inotify;
  FileDescriptor control;  // an eventfd that wakes the stream's thread
  int callsOnInotify = 0;  // walkers inside inotify_add_watch
  bool stopped = false;
  std::vector<WalkStep> steps;                 // reported, not yet taken by the stream's thread
  // root -> errno of its own watch, once refused for another reason than permission: such a root
  // is missing or no folder, and start() throws for it.
  std::map<std::string, int> rootWatchErrors;
  std::set<std::string> rootsWalked;           // roots whose first walk the stream's thread has taken in
  std::atomic<bool> stopping{false};
  std::atomic<bool> limitReached{false};

  void wake() const {
    const std::uint64_t one = 1;
    if (control.valid()) {
      [[maybe_unused]] const auto written = ::write(control.get(), &one, sizeof one);
    }
  }

  void post(WalkStep step) {
    {
      std::lock_guard guard(lock);
      if (stopped) return;
      steps.push_back(std::move(step));
    }
    wake();
  }

  // inotify_add_watch through the shared instance; -1 with EBADF once the stream stopped.
  int addWatch(const std::string& folder, std::uint32_t mask) {
    int descriptor = -1;
    {
      std::lock_guard guard(lock);
      if (stopped || !inotify.valid()) {
        errno = EBADF;
        return -1;
      }
      descriptor = inotify.get();
      ++callsOnInotify;
    }
    const int watch = ::inotify_add_watch(descriptor, folder.c_str(), mask);
    const int error = errno;
    {
      std::lock_guard guard(lock);
      if (--callsOnInotify == 0 && stopped) inotify.reset();
    }
    errno = error;
    return watch;
  }

  // From stop(), once the stream's own thread has ended.
  void closeUnlessInUse() {
    std::lock_guard guard(lock);
    stopped = true;
    steps.clear();
    if (callsOnInotify == 0) inotify.reset();
  }
};

// The walks of one root, one after another, on a thread of its own: a root whose disk stops
// answering holds its own walker only, never the stream's thread nor another root's walks. Each
// folder's calls are marked under the root (ServedDiskCalls), so that a walk held there makes the
// root count as not answering.
class RootWalker : public std::enable_shared_from_this<RootWalker> {
 public:
  RootWalker(std::shared_ptr<StreamShared> shared, std::string root)
      : shared_(std::move(shared)), root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // Throws std::system_error when no thread can be started.
  void start() {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  void request(WalkRequest walk) {
    {
      std::lock_guard guard(lock_);
      requests_.push_back(std::move(walk));
    }
    requested_.notify_one();
  }

  // Never waits: a walker inside a call on a hung disk ends once the call returns.
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
      requests_.clear();
    }
    requested_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      WalkRequest walk;
      {
        std::unique_lock guard(lock_);
        requested_.wait(guard, [&] { return stopped_ || !requests_.empty(); });
        if (stopped_) return;
        walk = std::move(requests_.front());
        requests_.pop_front();
      }
      this->walk(walk);
    }
  }

  void walk(const WalkRequest& walk) {
    std::vector<std::string> folders{walk.top};
    while (!folders.empty() && !shared_->stopping) {
      WalkStep step;
      step.walk = walk.walk;
      step.folder = std::move(folders.back());
      folders.pop_back();
      {
        // Renewed at each call on the disk: a walk of a big or slow tree answers while it moves.
        ServedDiskCalls::Mark mark(ServedDiskCalls::shared(), root_);
        if (!shared_->limitReached) {
          const bool follow = walk.followTop && step.folder == walk.top;
          step.watch = shared_->addWatch(step.folder, kFolderMask | (follow ? 0u : IN_DONT_FOLLOW));
          mark.progressed();
          if (step.watch < 0) {
            if (isWatchLimit(errno)) {
              shared_->limitReached = true;
            } else {
              step.error = errno;
            }
          }
          // A root that may not be read fails no start: the stream's thread asks again later.
          if (walk.rootWatch && step.folder == walk.top && step.error != 0 && !isPermissionRefusal(step.error)) {
            tellRootRefused(step.error);
          }
        }
        step.limitReached = shared_->limitReached;
        // A folder whose watch was refused has nothing to list either.
        if (step.error == 0) step.listError = list(step.folder, step.entries);
      }
      for (const auto& entry : step.entries) {
        if (entry.isFolder) folders.push_back(entry.path);
      }
      shared_->post(std::move(step));
    }
    WalkStep end;
    end.walk = walk.walk;
    end.ended = true;
    shared_->post(std::move(end));
  }

  void tellRootRefused(int error) {
    {
      std::lock_guard guard(shared_->lock);
      shared_->rootWatchErrors[root_] = error;
    }
    shared_->rootsWatched.notify_all();
  }

  // The folder's entries; the errno of the call that failed when it could not be listed to its end,
  // 0 when it was. Renews the walker's mark as each call ends (ServedDiskCalls::progressed).
  static int list(const std::string& folder, std::vector<FoundEntry>& entries) {
    DIR* directory = ::opendir(folder.c_str());
    const int openError = errno;
    ServedDiskCalls::progressed();
    if (directory == nullptr) return openError;
    int readError = 0;
    for (;;) {
      // readdir() answers null both at the end and on failure; only errno tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(directory);
      readError = errno;
      ServedDiskCalls::progressed();
      if (entry == nullptr) break;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string child = folder + "/" + entry->d_name;
      const bool isFolder = isFolderEntry(child, *entry);
      ServedDiskCalls::progressed();
      entries.push_back({std::move(child), isFolder});
    }
    ::closedir(directory);
    return readError;
  }

  const std::shared_ptr<StreamShared> shared_;
  const std::string root_;
  std::mutex lock_;  // guards the two below
  std::condition_variable requested_;
  std::deque<WalkRequest> requests_;
  bool stopped_ = false;
};

}  // namespace

class FileEventStream::Engine {
 public:
  Engine(std::vector<std::string> rootPaths, std::chrono::microseconds latency, Callback callback)
      : roots_(std::move(rootPaths)), latency_(std::max(latency, std::chrono::microseconds(0))),
        callback_(std::move(callback)), shared_(std::make_shared<StreamShared>()) {
    shared_->inotify = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!shared_->inotify.valid()) throw FileEventError::unavailable(errno);
    shared_->control = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!shared_->control.valid()) throw FileEventError::unavailable(errno);
    inotify_ = shared_->inotify.get();
  }

  ~Engine() { stop(); }

  void start() {
    try {
      for (const auto& root : roots_) {
        if (walkers_.contains(root) || deferred_.contains(root)) continue;
        // A root whose disk holds a call beyond patience already (the walk of the stream this one
        // replaces, say) gets no walker yet: one would only wait beside that call, and each new
        // stream would leave one more thread, and its instance, behind on the disk. Its walker
        // starts once the root answers again (startDeferredWalkers).
        if (!ServedDiskCalls::shared().answering(root)) {
          deferred_.insert(root);
          continue;
        }
        auto walker = std::make_shared<RootWalker>(shared_, root);
        walker->start();
        walkers_.emplace(root, std::move(walker));
      }
    } catch (const std::system_error& failure) {
      stop();
      throw FileEventError::unavailable(failure.code().value());
    }
    const std::set<std::string> deferredAtStart = deferred_;
    for (const auto& root : roots_) requestWalk(root, false, true, false, true);
    {
      std::lock_guard guard(controlLock_);
      running_ = true;
    }
    {
      std::lock_guard guard(registryLock());
      startedEngines().insert(this);
    }
    thread_ = std::thread([this] { run(); });

    // Each root's walk is awaited while its disk answers: a root whose disk does not is left to
    // its walker, which goes on once the disk answers (a refusal then is told as the root's
    // change), while the stream delivers the other roots' changes. A root that may not be read
    // is no refusal here: its walk ends at once, and the stream's thread asks again later.
    std::unique_lock guard(shared_->lock);
    for (;;) {
      for (const auto& root : roots_) {
        const auto refusal = shared_->rootWatchErrors.find(root);
        if (refusal != shared_->rootWatchErrors.end()) {
          const int error = refusal->second;
          guard.unlock();
          stop();
          throw FileEventError::watchFailed(root, error);
        }
      }
      const bool awaited = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
        return !deferredAtStart.contains(root) && !shared_->rootsWalked.contains(root) &&
               ServedDiskCalls::shared().answering(root, kStartPatience);
      });
      if (!awaited || shared_->stopping) {
        startReturned_ = true;
        return;
      }
      shared_->rootsWatched.wait_for(guard, kWalkLookInterval);
    }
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
    shared_->stopping = true;
    shared_->wake();
    if (thread_.joinable()) thread_.join();
    // Once the stream's thread, which may start a deferred root's walker, has ended.
    for (const auto& [root, walker] : walkers_) walker->stop();
    // Closing the instance drops every watch at once; a walker still inside a call on a disk
    // that does not answer closes it when that call returns.
    shared_->closeUnlessInUse();
  }

  void flush() {
    std::unique_lock guard(controlLock_);
    if (!running_) return;
    const std::uint64_t ticket = ++flushRequested_;
    guard.unlock();
    shared_->wake();
    guard.lock();
    flushed_.wait(guard, [&] { return flushCompleted_ >= ticket || !running_; });
  }

  void releaseHeapTop() {
    {
      std::lock_guard guard(controlLock_);
      if (!running_) return;
      heapTopRequested_ = true;
    }
    shared_->wake();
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

  std::vector<RefusedRoot> refusedRoots() const {
    std::lock_guard guard(countsLock_);
    return publishedRefusedRoots_;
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
  // A walk asked of a root's walker whose steps have not all come back.
  struct WalkUnderWay {
    std::string top;
    std::string root;
    bool reportContents = false;
    bool topReported = false;  // the event that asked for it already told of the folder's move
    bool rootWatch = false;
    bool limitReported = false;
    std::unordered_set<std::string> movedHere;  // folders of this walk that had a watch under another path
  };

  // A root whose own watch was refused for want of permission.
  struct RootRefusal {
    int error = 0;
    SteadyClock::time_point nextLook;  // set as each walk of the root ends
    bool lookUnderWay = false;         // a walk of the root that asks for its watch has not ended yet
  };

  // An event read while a walk it may depend on is under way.
  struct QueuedEvent {
    int watch;
    std::uint32_t mask;
    std::string name;
  };

  // Lock order: the registry's lock, then an engine's counts lock.
  static std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
  }
  static std::set<const Engine*>& startedEngines() {
    static std::set<const Engine*> engines;
    return engines;
  }

  void run() {
    pollfd descriptors[2] = {{inotify_, POLLIN, 0}, {shared_->control.get(), POLLIN, 0}};
    for (;;) {
      int timeoutMilliseconds = -1;
      if (batchOpenedAt_) {
        const auto remaining = *batchOpenedAt_ + latency_ - SteadyClock::now();
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
        timeoutMilliseconds = static_cast<int>(std::clamp<std::int64_t>(milliseconds, 0, 60'000));
      }
      if (flushAwaitingWalks_ > 0 || !queued_.empty() || (batchOpenedAt_ && !walks_.empty())) {
        const int look = static_cast<int>(kWalkLookInterval.count());
        timeoutMilliseconds = timeoutMilliseconds < 0 ? look : std::min(timeoutMilliseconds, look);
      }
      if (!deferred_.empty()) {
        const int look = static_cast<int>(kDeferredRootLookInterval.count());
        timeoutMilliseconds = timeoutMilliseconds < 0 ? look : std::min(timeoutMilliseconds, look);
      }
      if (const auto look = nextRefusedRootLook()) {
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*look - SteadyClock::now()).count();
        const int wait = static_cast<int>(std::clamp<std::int64_t>(milliseconds, 0, 60'000));
        timeoutMilliseconds = timeoutMilliseconds < 0 ? wait : std::min(timeoutMilliseconds, wait);
      }
      if (::poll(descriptors, 2, timeoutMilliseconds) < 0 && errno != EINTR) break;

      std::uint64_t flushTicket = 0;
      bool releaseHeapTop = false;
      if (descriptors[1].revents & POLLIN) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] auto readBytes = ::read(shared_->control.get(), &ignored, sizeof ignored);
        std::lock_guard guard(controlLock_);
        if (stopRequested_) break;
        if (flushRequested_ > flushCompleted_) flushTicket = flushRequested_;
        releaseHeapTop = std::exchange(heapTopRequested_, false);
      }
      if (releaseHeapTop) AllocatorTuning::releaseHeapTop();
      startDeferredWalkers();
      lookAtRefusedRoots();
      applyWalkSteps();
      if ((descriptors[0].revents & POLLIN) || flushTicket > 0) readAvailable();
      if (flushTicket > flushAwaitingWalks_) {
        // A flush tells of what the walks asked for so far find too.
        flushAwaitingWalks_ = flushTicket;
        flushWalksUpTo_ = nextWalk_;
      }
      handleQueued();
      bool flushDone = false;
      if (flushAwaitingWalks_ > 0 && !walksAwaited(flushWalksUpTo_)) {
        applyWalkSteps();
        readAvailable();
        handleQueued();
        flushDone = queued_.empty();
      }
      if (!pending_.empty() && !batchOpenedAt_) batchOpenedAt_ = SteadyClock::now();
      // A batch waits for the walks under way, as if they had been made at once: a walk's findings
      // and the counts go out whole.
      const bool due = batchOpenedAt_ && SteadyClock::now() >= *batchOpenedAt_ + latency_ && !walksAwaited(nextWalk_);
      if (flushDone || due) deliver();
      if (flushDone) {
        std::lock_guard guard(controlLock_);
        flushCompleted_ = std::max(flushCompleted_, std::exchange(flushAwaitingWalks_, 0));
        flushed_.notify_all();
      }
    }
    std::lock_guard guard(controlLock_);
    running_ = false;
    flushed_.notify_all();
  }

  // Starts the walker of each root left unwalked at the start whose disk answers now, and walks
  // the root as start() would have. What changed in it meanwhile reached no watch: the root is
  // reported as to be scanned whole. A walker that cannot be started is tried again at the next
  // look.
  void startDeferredWalkers() {
    for (auto root = deferred_.begin(); root != deferred_.end();) {
      if (!ServedDiskCalls::shared().answering(*root)) {
        ++root;
        continue;
      }
      auto walker = std::make_shared<RootWalker>(shared_, *root);
      try {
        walker->start();
      } catch (const std::system_error&) {
        ++root;
        continue;
      }
      walkers_.emplace(*root, std::move(walker));
      pending_.push_back({*root, fileEventFlags::mustScanSubfolders});
      requestWalk(*root, false, true, false, true);
      root = deferred_.erase(root);
    }
  }

  // Has the walker of each root whose own watch was refused, and whose next look is due, ask for the
  // watch again (a walk of the root as start()'s); apply() tells what came of it.
  // Once the watch limit is met no watch is asked for any more, so neither is theirs: they are
  // left unwatched as the folders past the limit are.
  void lookAtRefusedRoots() {
    if (refusedRoots_.empty() || shared_->limitReached) return;
    const auto now = SteadyClock::now();
    for (auto& [root, refusal] : refusedRoots_) {
      if (refusal.lookUnderWay || now < refusal.nextLook) continue;
      // A disk that stopped answering holds the walker; the root is looked at once it answers.
      if (!ServedDiskCalls::shared().answering(root)) continue;
      refusal.lookUnderWay = true;
      requestWalk(root, false, true, false, true);
    }
  }

  // When the earliest look at a refused root falls due; nothing while none waits for one.
  std::optional<SteadyClock::time_point> nextRefusedRootLook() const {
    std::optional<SteadyClock::time_point> earliest;
    if (shared_->limitReached) return earliest;
    for (const auto& [root, refusal] : refusedRoots_) {
      if (!refusal.lookUnderWay && (!earliest || refusal.nextLook < *earliest)) earliest = refusal.nextLook;
    }
    return earliest;
  }

  // Whether a walk asked for before number `upTo` is still under way on a root that answers.
  bool walksAwaited(std::uint64_t upTo) const {
    for (const auto& [number, walk] : walks_) {
      if (number < upTo && ServedDiskCalls::shared().answering(walk.root)) return true;
    }
    return false;
  }

  void deliver() {
    batchOpenedAt_.reset();
    publishCounts();
    if (pending_.empty()) return;
    std::vector<FileEvent> batch;
    batch.swap(pending_);
    callback_(batch);
  }

  // Reads until the kernel queue is empty. An event is handled once the walks under way have been
  // told of (handleQueued), as if they had been made at once: a folder moved within the trees has
  // its new path only once its walk came back, so what is read after it waits for that walk.
  void readAvailable() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t count = ::read(inotify_, buffer, sizeof buffer);
      if (count <= 0) {
        if (count < 0 && errno == EINTR) continue;
        break;
      }
      for (ssize_t offset = 0; offset < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        if (queued_.empty() && !walksAwaited(nextWalk_)) {
          handle(event->wd, event->mask, name);
        } else {
          queued_.push_back({event->wd, event->mask, std::string(name)});
        }
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      dropFoldersMovedAway();
    }
  }

  // Handles the events read meanwhile, in order, until one of them asks for a walk. A walk on a
  // root that does not answer is not waited for.
  void handleQueued() {
    while (!queued_.empty() && !walksAwaited(nextWalk_)) {
      const QueuedEvent event = std::move(queued_.front());
      queued_.pop_front();
      handle(event.watch, event.mask, event.name);
    }
    dropFoldersMovedAway();
  }

  void handle(int watch, std::uint32_t mask, std::string_view name) {
    if (watch < 0) {
      if (mask & IN_Q_OVERFLOW) {
        pending_.push_back({roots_.front(), fileEventFlags::kernelDropped});
        // Folders created while events were lost have no watch yet; the walk notes afresh which
        // of them refuse one. A refused root is asked for its watch at its own looks.
        refusedFolders_.clear();
        for (const auto& root : roots_) {
          if (!refusedRoots_.contains(root)) requestWalk(root, false, true, false, false);
        }
      }
      return;
    }
    const auto found = pathByWatch_.find(watch);
    if (found == pathByWatch_.end()) return;  // a watch already given up, or one a held walk added

    if (mask & IN_IGNORED) {
      const bool isRoot = rootWatches_.count(watch) > 0;
      const std::vector<std::string> roots = isRoot ? rootPathsOf(watch) : std::vector<std::string>{};
      forget(watch);
      reportRootChanged(watch, roots);
      return;
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A subfolder's own removal or move was already reported by its parent.
      if (rootWatches_.count(watch) == 0) return;
      const std::vector<std::string> roots = rootPathsOf(watch);
      reportRootChanged(watch, roots);
      if (mask & IN_MOVE_SELF) dropRootPathsBesideOthers(watch);
      return;
    }

    const std::string folder = found->second;
    const std::vector<std::string> others = otherPathsOf(watch);
    handleUnder(mask, name, folder);
    for (const auto& other : others) handleUnder(mask, name, other);
  }

  // One event of a folder's watch, told under one of the paths that lead to the folder.
  void handleUnder(std::uint32_t mask, std::string_view name, const std::string& folder) {
    if (mask & IN_UNMOUNT) {
      pending_.push_back({folder, fileEventFlags::unmounted});
      return;
    }
    const std::string path = name.empty() ? folder : folder + "/" + std::string(name);
    pending_.push_back({path, itemFlags(mask)});
    if (mask & IN_ISDIR) {
      if (mask & (IN_CREATE | IN_MOVED_TO)) requestWalk(path, true, false, (mask & IN_MOVED_TO) != 0, false);
      if (mask & IN_MOVED_FROM) noteMovedAway(path);
      if (mask & (IN_DELETE | IN_MOVED_FROM)) takeRefusedAtOrBelow(path);
    }
    // A folder's own watch tells of the folder itself with an empty name; its parent's, with IN_ISDIR.
    if ((mask & IN_ATTRIB) && ((mask & IN_ISDIR) || name.empty())) watchRefusedAtOrBelow(path);
  }

  // A change of a folder's attributes is what makes it readable or searchable again (its mode,
  // owner or access list): the folders at or below it whose watch was refused are walked again,
  // what they hold reported as created, since none of it was seen. One still refused is noted
  // again by its walk.
  void watchRefusedAtOrBelow(const std::string& folder) {
    for (const auto& refused : takeRefusedAtOrBelow(folder)) requestWalk(refused, true, false, false, false);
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

  // The root whose walker walks `path`: the first that holds it.
  const std::string& rootOf(const std::string& path) const {
    for (const auto& root : roots_) {
      if (path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')) {
        return root;
      }
    }
    return roots_.front();
  }

  // Has `top` and every folder below it watched and listed by its root's walker; the steps come
  // back to this thread (applyWalkSteps). inotify answers a second watch on the same folder
  // with the watch it already has: a folder moved within the trees keeps its watches, whose paths
  // are brought up to date, and a folder reached by a second path gains that path (remember).
  // With `reportContents`, everything found below `top` is reported as created, since it may have
  // appeared before the watch did. A root given as a symbolic link to a folder is followed
  // (`followTop`); links below it never are.
  void requestWalk(const std::string& top, bool reportContents, bool followTop, bool topReported, bool rootWatch) {
    // A root's own walk is its own walker's, also for a root inside another.
    const std::string& root = rootWatch ? top : rootOf(top);
    const auto walker = walkers_.find(root);
    if (walker == walkers_.end()) return;
    const std::uint64_t number = nextWalk_++;
    walks_.emplace(number, WalkUnderWay{.top = top,
                                        .root = root,
                                        .reportContents = reportContents,
                                        .topReported = topReported,
                                        .rootWatch = rootWatch,
                                        .limitReported = false,
                                        .movedHere = {}});
    walker->second->request(WalkRequest{number, top, followTop, rootWatch});
  }

  // Takes what the walkers told since the last call.
  void applyWalkSteps() {
    std::vector<WalkStep> steps;
    {
      std::lock_guard guard(shared_->lock);
      steps.swap(shared_->steps);
    }
    if (steps.empty()) return;
    std::vector<std::string> rootsWalked;
    for (auto& step : steps) apply(step, rootsWalked);
    publishCounts();
    if (!rootsWalked.empty()) {
      {
        std::lock_guard guard(shared_->lock);
        shared_->rootsWalked.insert(rootsWalked.begin(), rootsWalked.end());
      }
      shared_->rootsWatched.notify_all();
    }
  }

  // `rootsWalked` gains the root of a first walk that ends.
  void apply(WalkStep& step, std::vector<std::string>& rootsWalked) {
    const auto found = walks_.find(step.walk);
    if (found == walks_.end()) return;
    WalkUnderWay& walk = found->second;
    if (step.ended) {
      if (walk.rootWatch) {
        rootsWalked.push_back(walk.root);
        // Whatever became of the look (a disk that held it, the watch limit met), the next waits.
        if (const auto refused = refusedRoots_.find(walk.root); refused != refusedRoots_.end()) {
          refused->second.lookUnderWay = false;
          refused->second.nextLook = SteadyClock::now() + kRefusedRootLookInterval;
        }
      }
      walks_.erase(found);
      return;
    }
    const bool isTop = step.folder == walk.top;
    if (step.watch >= 0) {
      if (walk.rootWatch && isTop) {
        rootWatches_.insert(step.watch);
        // Nothing watched it while it was refused: what it holds now is to be looked at whole.
        if (refusedRoots_.erase(walk.root) > 0) pending_.push_back({walk.root, fileEventFlags::mustScanSubfolders});
      }
      if (remember(step.watch, step.folder)) reportMovedHere(step.folder, walk);
      if (!refusedFolders_.empty()) refusedFolders_.erase(step.folder);
    } else if (step.error != 0) {
      if (walk.rootWatch && isTop && isPermissionRefusal(step.error)) {
        // That root's trouble alone: the other roots are watched meanwhile, and it is asked for
        // its watch again at each look until it may be read.
        RootRefusal& refusal = refusedRoots_[walk.root];
        refusal.error = step.error;
        refusal.lookUnderWay = true;  // until this walk ends
      } else if (walk.rootWatch && isTop) {
        // Refused after start() had stopped waiting for it, the root is as good as gone; before,
        // start() throws for it.
        refusedRoots_.erase(walk.root);
        if (startReturned_) pending_.push_back({step.folder, fileEventFlags::rootChanged});
      } else if (step.error == EACCES) {
        // Unreadable (the folder, or one above it that cannot be searched): walked again once
        // a folder at or above it changes attributes. A folder that vanished or is no longer
        // a folder has gone through a removal or a move, whose own event tells of it.
        refusedFolders_.insert(step.folder);
      }
      return;
    }
    if (step.limitReached) {
      limitReached_ = true;
      if (!watchByPath_.count(step.folder)) {
        ++unwatchedFolders_;
        if (!walk.limitReported) {
          pending_.push_back({step.folder, fileEventFlags::mustScanSubfolders});
          walk.limitReported = true;
        }
      }
    }
    if (walk.reportContents) {
      for (auto& entry : step.entries) {
        pending_.push_back(
            {std::move(entry.path), fileEventFlags::itemCreated | (entry.isFolder ? fileEventFlags::itemIsFolder : 0u)});
      }
    }
    if (step.listError != 0) {
      // Watched, but what it holds was read in part: folders below it may be left without a watch
      // and their contents unreported, so it is to be scanned rather than taken as walked.
      pending_.push_back({step.folder, fileEventFlags::mustScanSubfolders});
      // Unreadable since its watch was set: walked again once its own watch tells of a change of
      // its attributes.
      if (step.listError == EACCES) refusedFolders_.insert(step.folder);
    }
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
  // folders below it moved with it), unless the move's own event asked for the walk.
  void reportMovedHere(const std::string& folder, WalkUnderWay& walk) {
    const auto slash = folder.rfind('/');
    const bool parentMoved = slash != std::string::npos && walk.movedHere.contains(folder.substr(0, slash));
    walk.movedHere.insert(folder);
    const bool reported = walk.topReported && folder == walk.top;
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
  // A walk under way may yet find such a folder moved into a folder it walks: they wait for the
  // walks of the roots that answer.
  void dropFoldersMovedAway() {
    if (watchesMovedAway_.empty() || walksAwaited(nextWalk_)) return;
    for (const auto& [watch, oldPath] : watchesMovedAway_) {
      if (!hasPath(watch, oldPath) || watchedFolderIsAt(watch, oldPath)) continue;
      // A folder still reached by another path keeps its watch under that one.
      if (dropPath(watch, oldPath)) ::inotify_rm_watch(inotify_, watch);
    }
    watchesMovedAway_.clear();
  }

  // inotify answers a watch asked for again with the one the folder has, so asking tells which
  // folder lies at `path` now. A watch the question made is given back at once.
  bool watchedFolderIsAt(int watch, const std::string& path) {
    const std::uint32_t follow = isRootPath(path) ? 0u : IN_DONT_FOLLOW;
    const int found = ::inotify_add_watch(inotify_, path.c_str(), kFolderMask | follow);
    if (found == watch) return true;
    if (found >= 0 && !pathByWatch_.count(found)) ::inotify_rm_watch(inotify_, found);
    return false;
  }

  void publishCounts() {
    std::vector<RefusedRoot> refused;
    for (const auto& root : roots_) {
      if (const auto found = refusedRoots_.find(root); found != refusedRoots_.end()) {
        refused.push_back({root, found->second.error});
      }
    }
    std::lock_guard guard(countsLock_);
    publishedRefusedRoots_ = std::move(refused);
    publishedWatchCount_ = pathByWatch_.size();
    if (limitReached_) {
      publishedShortfall_ = WatchShortfall{pathByWatch_.size(), pathByWatch_.size() + unwatchedFolders_};
    }
  }

  const std::vector<std::string> roots_;
  const std::chrono::microseconds latency_;
  const Callback callback_;
  const std::shared_ptr<StreamShared> shared_;
  int inotify_ = -1;  // shared_'s instance, open until this stream's thread has ended
  // By root; set by start(), then by the stream's thread as a deferred root's walker starts.
  std::map<std::string, std::shared_ptr<RootWalker>> walkers_;
  // The roots whose disk did not answer at start(), left without a walker until it does. Set by
  // start(), then the stream's thread's alone.
  std::set<std::string> deferred_;
  std::atomic<bool> startReturned_{false};  // set under shared_->lock

  // Owned by start() until the thread runs, then by the thread alone.
  std::unordered_map<int, std::string> pathByWatch_;  // the first path each watch was added under
  // The other paths of a folder reached by several: rare, so a watch reached by one costs nothing here.
  std::unordered_map<int, std::vector<std::string>> morePathsByWatch_;
  std::map<std::string, int> watchByPath_;  // ordered, so a subtree is one range
  std::unordered_set<int> rootWatches_;
  std::vector<std::pair<int, std::string>> watchesMovedAway_;  // descriptor, path when it left
  std::set<std::string> refusedFolders_;  // watch refused for want of permission; ordered like watchByPath_
  std::map<std::string, RootRefusal> refusedRoots_;  // by root: its own watch refused for want of permission
  std::map<std::uint64_t, WalkUnderWay> walks_;  // by number
  std::uint64_t nextWalk_ = 1;
  std::deque<QueuedEvent> queued_;  // read, not handled yet: a walk they may depend on is under way
  std::uint64_t flushAwaitingWalks_ = 0;  // the latest flush ticket waiting for walks; 0 for none
  std::uint64_t flushWalksUpTo_ = 0;      // that flush waits for the walks numbered below this
  std::vector<FileEvent> pending_;
  std::optional<SteadyClock::time_point> batchOpenedAt_;
  bool limitReached_ = false;
  std::size_t unwatchedFolders_ = 0;

  mutable std::mutex countsLock_;  // guards the three copies below, read by any thread
  std::size_t publishedWatchCount_ = 0;
  std::optional<WatchShortfall> publishedShortfall_;
  std::vector<RefusedRoot> publishedRefusedRoots_;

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
std::vector<FileEventStream::RefusedRoot> FileEventStream::refusedRoots() const { return engine_->refusedRoots(); }
const std::vector<std::string>& FileEventStream::rootPaths() const { return engine_->rootPaths(); }
FileEventStream::WatchTally FileEventStream::processWatchTally() { return Engine::tally(); }

}  // namespace kestrova
