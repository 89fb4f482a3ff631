#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/index/AgentIndexRuntime.h"
#include "agent/index/IndexRootContext.h"
#include "agent/index/IndexSeeder.h"
#include "agent/runtime/AgentConfiguration.h"
#include "agent/runtime/AgentIndexAttachment.h"
#include "agent/common/AgentIndexStatus.h"
#include "agent/common/AgentIndexWork.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/monitors/RootFolderPresence.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The agent runtime's hold on the folder index: builds the index runtime for the served roots once
// a LAN server exists, hands its index to that server, rebuilds it when the roots change, and
// passes the agent's tick, wakes and stop on to it. When the index cannot be opened the agent stays
// in snapshot mode: the server's V3 routes get no index, and the next publication of roots tries
// again.
//
// Lock order: the rebuild lock, this object's lock, then the server's item-index lock. The rebuild
// lock is held across a whole ensureIndexRuntime call; this object's lock across the part of a
// rebuild that replaces the runtime, which never waits for a phone's change still running through
// the old index (a hung disk may hold one for good: AgentIndexRuntime::stop) nor looks at a served
// disk: the looks at the roots come before it, all side by side, each on a thread of its own with
// patience (ServedDiskCalls), so that the caller waits one patience however many disks hang. They
// also make what the new index needs to know of each root (IndexRootContext), which it is handed,
// so that its construction makes no call on a served disk either; the new runtime's start comes
// after the lock. tick(), handleWake() and status() hold it only to copy the runtime reference.
class AgentIndexRuntimeStarter {
 public:
  struct Options {
    bool lazyIndexEnabled = true;
    std::filesystem::path stateDirectory;
    std::vector<std::string> excludedNames;  // beyond the default excluded folder names
    std::vector<std::string> allowedNames;   // default names that are indexed after all
    std::optional<std::int64_t> legacyMaxDepth;
    IndexSeeder::LegacyFiles legacyFiles;
    // Roots are named (on the command line, or in a roots file) though none may be served yet: a
    // server is given the index that answers every V3 call with rootUnavailable until one is, not
    // no index (its V3 routes answering 404, which a phone reads as an origin too old for V3).
    bool rootsNamed = false;
    // Told of a root the index cannot follow now: one the running index marked for verification
    // (AgentIndexRuntime::rootsMarkedForVerification, told from the index's threads), or one whose
    // folder this starter's look found gone. The owner calls ensureIndexRuntime again soon (its
    // own look may have found the folder back already), which follows the folder once it can be
    // held again. Must not wait for the index. Unset: nobody is told; the next call finds it.
    std::function<void(const std::filesystem::path& root)> lookAtRootAgain;

    // The agent's options: "--state-dir", the index name lists, the snapshot's depth limit, the
    // snapshot road's file locations, and whether "--root" or the roots file names roots.
    static Options from(const AgentConfiguration& configuration);
  };

  using RuntimeFactory =
      std::function<std::shared_ptr<AgentIndexRuntime>(AgentIndexRuntime::Settings, AgentIndexRuntime::Log)>;

  // `factory` empty: AgentIndexRuntime::make. Log lines of the runtime go to `logger` under the
  // keys the runtime gives them.
  AgentIndexRuntimeStarter(Options options, AgentLogLimiter& logger, const Clock& clock, RuntimeFactory factory = {});
  ~AgentIndexRuntimeStarter();  // stop()
  AgentIndexRuntimeStarter(const AgentIndexRuntimeStarter&) = delete;
  AgentIndexRuntimeStarter& operator=(const AgentIndexRuntimeStarter&) = delete;

  // How long the looks at the roots' folders are waited for, all of them together. A root whose
  // look does not answer in time is taken as the last look found it, and a root marked for
  // verification as not back yet. A root whose earlier look still waits on its disk is not looked
  // at again (no second thread joins the first) and counts as not answering.
  static constexpr std::chrono::milliseconds rootLookPatience{500};

  // The index follows the roots that lead to a folder now (RootFolderPresence), in their order; a
  // root whose folder is gone is left out until it is back. Does nothing when the index is switched
  // off or without a server, and when those roots equal the running runtime's (same paths, same
  // order) with no folder come back or replaced since the last call, and no root that the running
  // runtime marked for verification opens again (a folder found away, swapped or unreadable that
  // is back, whatever its identity, or one its stream saw move: only a new runtime verifies it and
  // watches it afresh). When none is left, the running runtime is stopped, "index: no served root
  // leads to a folder; the index is stopped until one does" logged ("index-no-roots") and the
  // server given an index that answers every V3 call with rootUnavailable; so is a server before
  // any runtime when the roots named lead to no folder. Otherwise stops the old runtime, builds a
  // new one (opening and maybe seeding the database), gives its index to `server`, starts it (with
  // a verification crawl when a folder came back or was replaced, or a marked one opens again:
  // "index: served root folder back, verifying it: <path>", "index-root-back") and logs "index:
  // lazy enumeration on (<n> roots)" ("index-start"). With Options::rootsNamed, a server given no
  // root yet gets the index that answers rootUnavailable too. A folder there at the last look whose
  // disk does not answer this one is served as that look found it, the new index handed the
  // context that look made, so that its construction makes no call on that disk (its listings
  // answer rootUnavailable while the disk holds a call there: SQLiteItemIndex::list; its watches
  // are set once it answers: FileEventStream::start). A failed build clears the server's index and
  // logs "index: could not open the item index, staying in snapshot mode: <error>"
  // ("index-failed"). A database found damaged, on opening or by the running runtime's work, is
  // moved aside once and rebuilt by a crawl ("index: index.sqlite is damaged (<error>); moved aside to index.sqlite.damaged-<time>,
  // rebuilding it by a crawl", "index-damaged"). A build that cannot start a thread (EAGAIN) gives
  // the server an index that answers every V3 call with rootUnavailable instead, logs "index: cannot
  // start the index's threads, trying again: <error>" ("index-threads-failed") and is tried again
  // at every tick until it succeeds; failure() reports it meanwhile. Never throws.
  void ensureIndexRuntime(const std::vector<std::filesystem::path>& roots, AgentIndexAttachment* server);

  // The runtime's tick and wake handling, when a runtime exists. A tick that finds the runtime's
  // database damaged rebuilds it as ensureIndexRuntime does, for the same roots and server; a tick
  // after a build that could not start its threads tries that build again.
  void tick();
  void handleWake();
  // Stops and drops the runtime.
  void stop();
  // From any thread, never waiting (a stop signal's watcher calls it): the running runtime's work
  // ends at once (AgentIndexRuntime::requestStop), and no runtime is built or started afterwards.
  // stop() still drops it.
  void requestStop();

  std::shared_ptr<AgentIndexRuntime> current() const;
  // status.json's "index" block; nothing while the index is switched off. When the index cannot
  // report its state and counts they are left out, and "index: status counts unavailable: <error>"
  // is logged ("index-status-failed").
  std::optional<AgentIndexStatus> status() const;
  // How far the running runtime's work has come; nothing without one. Reads no database.
  std::optional<AgentIndexWork> work() const;
  // The running runtime's AgentIndexRuntime::releaseStreamHeapTop, when one runs.
  void releaseStreamHeapTop();
  // Why the index does not follow the disk now, held in memory so that it can be shown while the
  // state folder takes no writes (status.json neither): the failure to open it, the damage it is
  // rebuilt for, or the write its database refused ("could not write the index: <error>", until a
  // write goes through). Nothing while all is well or the index is switched off. Reads no database.
  std::optional<std::string> failure() const;

 private:
  // What one look at a served root found (lookAtRoots).
  struct RootLook {
    bool answered = false;  // the rest is unset otherwise
    std::optional<RootFolderPresence::Identity> folder;
    std::optional<IndexRootContext> context;  // of the folder found
    bool opens = false;                       // asked of a root marked for verification only
  };
  using RootLooks = std::map<std::string, RootLook>;  // by root as named
  // The context a look made for the folder it found, kept while that folder is there: a later look
  // finding the same folder takes it again rather than making it anew (which reads the mount table).
  struct KnownContext {
    RootFolderPresence::Identity folder;
    IndexRootContext context;
  };
  using KnownContexts = std::map<std::string, KnownContext>;  // by root as named
  // The roots whose look waits on their disk, past the call that made it. Shared with the looks.
  struct LooksUnderWay {
    std::mutex lock;  // guards roots
    std::set<std::string> roots;
  };

  // Looks at every root of `rootPaths` side by side and waits rootLookPatience for them all: its
  // folder, the context of that folder (the one `known` holds when it is that folder still), and
  // for a root of `marked` that answers, whether it opens.
  RootLooks lookAtRoots(const std::vector<std::string>& rootPaths, const std::vector<std::filesystem::path>& marked,
                        const KnownContexts& known) const;
  // Builds a runtime over `roots`, with their contexts; none when the factory throws, with
  // lastError_ and lastErrorWasDamage_ set. Called with lock_ held.
  std::shared_ptr<AgentIndexRuntime> build(const std::vector<std::filesystem::path>& roots,
                                           const std::vector<IndexRootContext>& contexts);
  // ensureIndexRuntime's part under lock_, with the looks made before: the runtime it built and
  // installed, to be started, or none. lock_ held.
  std::shared_ptr<AgentIndexRuntime> rebuildLocked(const std::vector<std::string>& rootPaths, const RootLooks& looks,
                                                   const std::shared_ptr<AgentIndexRuntime>& running,
                                                   const std::vector<std::filesystem::path>& markedOpening,
                                                   AgentIndexAttachment* server, bool& returned,
                                                   std::vector<std::filesystem::path>& markedBack,
                                                   std::size_t& presentCount);
  static std::shared_ptr<AgentItemIndex> unavailableIndex();
  // Sets runtime_ (lock_ held) and what requestStop reaches.
  void setRuntime(std::shared_ptr<AgentIndexRuntime> runtime);
  // Moves a damaged index.sqlite aside and logs it once ("index-damaged"); false when it cannot.
  bool moveDamagedDatabaseAside(const std::string& failure);
  void logStatusFailure(std::string_view description) const;

  const Options options_;
  AgentLogLimiter& logger_;
  const Clock& clock_;
  const RuntimeFactory factory_;
  const std::shared_ptr<LooksUnderWay> looksUnderWay_;

  std::mutex rebuildLock_;   // one ensureIndexRuntime at a time
  mutable std::mutex lock_;  // guards the fields below
  std::shared_ptr<AgentIndexRuntime> runtime_;
  std::optional<std::string> lastError_;
  bool lastErrorWasDamage_ = false;
  bool lastErrorWasThreads_ = false;  // the build failed because a thread could not be started
  // The roots to build for again at the next tick, after a build that could not start its threads.
  std::optional<std::vector<std::filesystem::path>> retryRoots_;
  AgentIndexAttachment* lastServer_ = nullptr;  // the server the last ensureIndexRuntime call named
  RootFolderPresence rootFolders_;               // of the roots the last ensureIndexRuntime call named
  // The contexts of the roots present, as their last look that answered found them.
  KnownContexts knownContexts_;
  bool servedOnce_ = false;                       // some runtime of this starter was given to a server
  bool servingUnavailable_ = false;               // the server holds the unavailable index

  // lock_ may be held across a whole rebuild, so requestStop reaches the runtime through its own
  // short-held lock.
  std::atomic<bool> stopRequested_{false};
  std::mutex stoppableLock_;
  std::weak_ptr<AgentIndexRuntime> stoppable_;
};

}  // namespace kestrova
