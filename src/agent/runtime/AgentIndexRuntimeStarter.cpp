#include "agent/runtime/AgentIndexRuntimeStarter.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>

#include "agent/index/IndexDamage.h"
#include "agent/index/IndexDatabase.h"
#include "agent/index/IndexDisk.h"
#include "agent/index/IndexRootContext.h"
#include "agent/index/UnavailableItemIndex.h"

#include "core/records/WireEnum.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/process/SideBySide.h"
#include "core/v3/V3NameRules.h"

namespace kestrova {

AgentIndexRuntimeStarter::Options AgentIndexRuntimeStarter::Options::from(const AgentConfiguration& configuration) {
  std::error_code missing;
  return Options{
      .lazyIndexEnabled = configuration.lazyIndexEnabled,
      .stateDirectory = configuration.stateDirectory,
      .excludedNames = configuration.indexExcludedNames,
      .allowedNames = configuration.indexAllowedNames,
      .legacyMaxDepth = configuration.providerSnapshotMaxDepth,
      .legacyFiles =
          IndexSeeder::LegacyFiles{
              .snapshotDirectory = configuration.providerSnapshotDirectoryOrDefault(),
              .identityStateURL = configuration.itemIdentityStateFileOrDefault(),
              .journalURL = configuration.syncOperationQueueFileOrDefault(),
          },
      .rootsNamed = !configuration.directRoots.empty() || std::filesystem::exists(configuration.rootsFile, missing),
  };
}

AgentIndexRuntimeStarter::AgentIndexRuntimeStarter(Options options, AgentLogLimiter& logger, const Clock& clock,
                                                   RuntimeFactory factory)
    : options_(std::move(options)),
      logger_(logger),
      clock_(clock),
      factory_(factory ? std::move(factory) : RuntimeFactory([](AgentIndexRuntime::Settings settings,
                                                                AgentIndexRuntime::Log log) {
        return AgentIndexRuntime::make(std::move(settings), std::move(log));
      })),
      looksUnderWay_(std::make_shared<LooksUnderWay>()) {}

AgentIndexRuntimeStarter::~AgentIndexRuntimeStarter() { stop(); }

AgentIndexRuntimeStarter::RootLooks AgentIndexRuntimeStarter::lookAtRoots(
    const std::vector<std::string>& rootPaths, const std::vector<std::filesystem::path>& marked,
    const KnownContexts& known) const {
  std::vector<std::string> distinct;
  for (const auto& root : rootPaths) {
    if (std::find(distinct.begin(), distinct.end(), root) == distinct.end()) distinct.push_back(root);
  }
  // Takes the root off the looks under way however its look ends, by a throw too.
  struct LookEnding {
    std::shared_ptr<LooksUnderWay> looks;
    std::string root;
    ~LookEnding() {
      std::lock_guard guard(looks->lock);
      looks->roots.erase(root);
    }
  };
  std::vector<RootLook> found(distinct.size());
  const std::shared_ptr<LooksUnderWay> underWay = looksUnderWay_;
  runSideBySide(distinct.size(), [&](std::size_t at) {
    const std::string& root = distinct[at];
    const std::string key = IndexRootContext::standardizedPath(root);
    ServedDiskCalls& calls = ServedDiskCalls::shared();
    // A root that still holds a call of the runtime's beyond patience (a listing left on a disk
    // that hangs) is not back, whatever a look at its folder finds: it is not asked whether it opens.
    const bool askOpens =
        calls.answering(key, rootLookPatience) &&
        std::any_of(marked.begin(), marked.end(), [&](const std::filesystem::path& other) { return other.string() == key; });
    {
      std::lock_guard guard(underWay->lock);
      if (!underWay->roots.insert(root).second) return;  // an earlier look still waits on its disk
    }
    auto look = std::make_shared<RootLook>();
    std::optional<KnownContext> before;
    if (const auto last = known.find(root); last != known.end()) before = last->second;
    bool answered = false;
    try {
      answered = calls.runWithin(key, rootLookPatience, [look, root, key, askOpens, underWay, before] {
        const LookEnding ending{underWay, root};
        look->folder = RootFolderPresence::folderAt(root);
        if (look->folder) {
          look->context = before && before->folder == *look->folder ? before->context : IndexRootContext::make(root, 0);
        }
        if (askOpens) look->opens = IndexDisk::opens(key);
      });
    } catch (const std::exception&) {
      // A look that failed (no memory for it) found nothing to go by: as one not answered. It may
      // have failed before its work began, which takes it off the looks under way otherwise.
      std::lock_guard guard(underWay->lock);
      underWay->roots.erase(root);
    }
    if (!answered) return;
    look->answered = true;
    found[at] = std::move(*look);
  });
  RootLooks looks;
  for (std::size_t at = 0; at < distinct.size(); ++at) looks.emplace(distinct[at], std::move(found[at]));
  return looks;
}

void AgentIndexRuntimeStarter::ensureIndexRuntime(const std::vector<std::filesystem::path>& roots,
                                                  AgentIndexAttachment* server) {
  if (!options_.lazyIndexEnabled || server == nullptr || stopRequested_) return;
  const std::lock_guard rebuilding(rebuildLock_);
  std::vector<std::string> rootPaths;
  rootPaths.reserve(roots.size());
  for (const auto& root : roots) rootPaths.push_back(root.string());
  const std::shared_ptr<AgentIndexRuntime> running = current();
  const std::vector<std::filesystem::path> marked =
      running ? running->rootsMarkedForVerification() : std::vector<std::filesystem::path>{};
  // The disks are looked at before the lock is taken, all at once and each on a worker of its own:
  // a served folder whose disk hangs must hold neither the caller (the run loop) nor the tick's look
  // at the runtime, and many of them must cost no more than one.
  KnownContexts known;
  {
    std::lock_guard guard(lock_);
    known = knownContexts_;
  }
  const RootLooks looks = lookAtRoots(rootPaths, marked, known);
  std::vector<std::filesystem::path> markedOpening;
  for (const auto& root : marked) {
    for (const auto& [path, look] : looks) {
      if (look.opens && IndexRootContext::standardizedPath(path) == root.string()) {
        markedOpening.push_back(root);
        break;
      }
    }
  }

  std::shared_ptr<AgentIndexRuntime> built;
  bool returned = false;
  std::vector<std::filesystem::path> markedBack;
  std::size_t presentCount = 0;
  {
    std::lock_guard guard(lock_);
    built = rebuildLocked(rootPaths, looks, running, markedOpening, server, returned, markedBack, presentCount);
  }
  if (!built) return;
  // Started outside the lock: the stream's start waits for each root's walk while its disk answers.
  built->start();
  // Its rows and listings are those of the old folder: only a verification crawl replaces them.
  if (returned) built->requestVerification();
  for (const auto& root : markedBack) {
    logger_.log("index: served root folder back, verifying it: " + root.string(), "index-root-back", clock_.now());
  }
  logger_.log("index: lazy enumeration on (" + std::to_string(presentCount) + " roots)", "index-start", clock_.now());
}

std::shared_ptr<AgentIndexRuntime> AgentIndexRuntimeStarter::rebuildLocked(
    const std::vector<std::string>& rootPaths, const RootLooks& looks,
    const std::shared_ptr<AgentIndexRuntime>& running, const std::vector<std::filesystem::path>& markedOpening,
    AgentIndexAttachment* server, bool& returnedOut, std::vector<std::filesystem::path>& markedBackOut,
    std::size_t& presentCount) {
  lastServer_ = server;
  const RootFolderPresence::Changes changes = rootFolders_.observe(rootPaths, [&](const std::string& root) {
    const RootLook& look = looks.at(root);
    return look.answered ? std::optional(look.folder) : std::nullopt;
  });
  // The owner looks at the roots after this call: a folder back in between would leave the index
  // stopped without it until some later call, which nothing else may bring.
  if (options_.lookAtRootAgain) {
    for (const auto& root : changes.vanished) options_.lookAtRootAgain(root);
  }
  for (const auto& [root, look] : looks) {
    if (look.folder && look.context) {
      knownContexts_.insert_or_assign(root, KnownContext{*look.folder, *look.context});
    } else if (look.answered) {
      knownContexts_.erase(root);
    }
  }
  // A folder there at the last look whose disk did not answer this one is served as that look
  // found it, with the context made then: the new index makes no call on its disk, and its
  // listings answer rootUnavailable while the disk holds a call there.
  std::vector<std::filesystem::path> present;
  std::vector<IndexRootContext> contexts;
  for (const auto& root : rootFolders_.present()) {
    // Always known: the look that finds a folder makes its context.
    const auto known = knownContexts_.find(root);
    if (known == knownContexts_.end()) continue;
    present.emplace_back(root);
    contexts.push_back(known->second.context);
  }
  std::erase_if(knownContexts_, [&](const auto& known) {
    return std::find(present.begin(), present.end(), std::filesystem::path(known.first)) == present.end();
  });
  // The stream's watch on a folder that came back or was replaced went with the old folder. A
  // folder the index could not follow for a while may be back as the same folder, unseen by any
  // look here: what changed in it meanwhile reached no row, and what was made in it no watch.
  std::vector<std::filesystem::path> markedBack;
  if (runtime_ && runtime_ == running) {
    for (const auto& marked : markedOpening) {
      const bool served = std::any_of(present.begin(), present.end(), [&](const std::filesystem::path& root) {
        return IndexRootContext::standardizedPath(root) == marked.string();
      });
      if (served) markedBack.push_back(marked);
    }
  }
  const bool returned = !changes.returned.empty() || !markedBack.empty();
  // With nothing to serve, the V3 routes answer rootUnavailable rather than 404 (which a phone
  // reads as an origin too old for V3) once roots are named or were served: the root access layer
  // leaves a root whose folder is missing out of the list, and the first roots may still be
  // resolving (their disks hanging, say). Before that, V3 is simply not served.
  const bool unavailable = present.empty() && (!rootPaths.empty() || servedOnce_ || options_.rootsNamed);
  if (runtime_ && runtime_->roots() == present && !returned && !runtime_->damaged()) return nullptr;
  if (!runtime_ && present.empty()) {
    if (unavailable != servingUnavailable_) {
      servingUnavailable_ = unavailable;
      server->setItemIndex(unavailable ? unavailableIndex() : nullptr);
    }
    return nullptr;
  }
  if (runtime_) {
    // Stopped before the new runtime opens the same database file.
    const bool damaged = runtime_->damaged();
    std::string damage = runtime_->index()->damageDescription();
    if (damage.empty()) damage = "work on it failed";
    runtime_->stop();
    setRuntime(nullptr);
    if (damaged && !moveDamagedDatabaseAside(damage)) {
      server->setItemIndex(nullptr);
      return nullptr;
    }
  }
  if (present.empty()) {
    // Its rows describe folders no longer served (or no longer there): none of them is answered.
    servingUnavailable_ = unavailable;
    server->setItemIndex(unavailable ? unavailableIndex() : nullptr);
    logger_.log("index: no served root leads to a folder; the index is stopped until one does", "index-no-roots",
                clock_.now());
    return nullptr;
  }

  auto built = build(present, contexts);
  if (!built && lastErrorWasThreads_) {
    // The machine is out of threads for now: the phone hears that the folders cannot be served
    // (never a 404, as if there were none), status.json says why, and every tick tries again.
    retryRoots_ = present;
    servingUnavailable_ = true;
    server->setItemIndex(std::make_shared<UnavailableItemIndex>("the index cannot start its threads"));
    logger_.log("index: cannot start the index's threads, trying again: " + lastError_.value_or("unknown error"),
                "index-threads-failed", clock_.now());
    return nullptr;
  }
  retryRoots_.reset();
  if (!built) {
    std::string failure = lastError_.value_or("unknown error");
    if (!lastErrorWasDamage_ || !moveDamagedDatabaseAside(failure) || !(built = build(present, contexts))) {
      server->setItemIndex(nullptr);
      logger_.log("index: could not open the item index, staying in snapshot mode: " + lastError_.value_or(failure),
                  "index-failed", clock_.now());
      return nullptr;
    }
  }
  setRuntime(built);
  servingUnavailable_ = false;
  servedOnce_ = true;
  // A stop requested while it was built did not reach it.
  if (stopRequested_) built->requestStop();
  server->setItemIndex(built->index());
  lastError_.reset();
  returnedOut = returned;
  markedBackOut = std::move(markedBack);
  presentCount = present.size();
  return built;
}

std::shared_ptr<AgentItemIndex> AgentIndexRuntimeStarter::unavailableIndex() {
  return std::make_shared<UnavailableItemIndex>("no served root leads to a folder");
}

std::shared_ptr<AgentIndexRuntime> AgentIndexRuntimeStarter::build(const std::vector<std::filesystem::path>& roots,
                                                                   const std::vector<IndexRootContext>& contexts) {
  AgentIndexRuntime::Settings settings{
      .stateDirectory = options_.stateDirectory,
      .roots = roots,
      .rootContexts = contexts,
      .exclusions = IndexExclusions(V3NameRules::defaultExcludedDirectoryNames(), options_.excludedNames,
                                    options_.allowedNames),
      .legacyFiles = options_.legacyFiles,
      .legacyMaxDepth = options_.legacyMaxDepth,
      .rootMarkedForVerification = options_.lookAtRootAgain,
  };
  AgentLogLimiter& logger = logger_;
  const Clock& clock = clock_;
  auto log = [&logger, &clock](const std::string& line, std::string_view key) { logger.log(line, key, clock.now()); };
  try {
    lastErrorWasThreads_ = false;
    return factory_(std::move(settings), log);
  } catch (const std::system_error& error) {
    lastError_ = error.what();
    lastErrorWasDamage_ = IndexDamage::isDamagedDatabase(error);
    lastErrorWasThreads_ = error.code() == std::errc::resource_unavailable_try_again;
    return nullptr;
  } catch (const std::exception& error) {
    lastError_ = error.what();
    lastErrorWasDamage_ = IndexDamage::isDamagedDatabase(error);
    return nullptr;
  }
}

bool AgentIndexRuntimeStarter::moveDamagedDatabaseAside(const std::string& failure) {
  const auto database = options_.stateDirectory / IndexDatabase::fileName;
  try {
    const auto aside = IndexDamage::moveAside(database, clock_.now());
    logger_.log("index: " + database.filename().string() + " is damaged (" + failure + "); moved aside to " +
                    aside.filename().string() + ", rebuilding it by a crawl",
                "index-damaged", clock_.now());
    return true;
  } catch (const std::exception& error) {
    lastError_ = error.what();
    logger_.log("index: " + database.filename().string() + " is damaged (" + failure +
                    ") and could not be moved aside: " + error.what(),
                "index-damaged", clock_.now());
    return false;
  }
}

std::shared_ptr<AgentIndexRuntime> AgentIndexRuntimeStarter::current() const {
  std::lock_guard guard(lock_);
  return runtime_;
}

void AgentIndexRuntimeStarter::tick() {
  const auto runtime = current();
  if (!runtime) {
    std::optional<std::vector<std::filesystem::path>> retry;
    AgentIndexAttachment* server = nullptr;
    {
      std::lock_guard guard(lock_);
      retry = retryRoots_;
      server = lastServer_;
    }
    if (retry) ensureIndexRuntime(*retry, server);
    return;
  }
  if (runtime->damaged()) {
    std::vector<std::filesystem::path> roots = runtime->roots();
    AgentIndexAttachment* server = nullptr;
    {
      std::lock_guard guard(lock_);
      server = lastServer_;
    }
    ensureIndexRuntime(roots, server);
    return;
  }
  runtime->tick();
}

void AgentIndexRuntimeStarter::handleWake() {
  if (const auto runtime = current()) runtime->handleWake();
}

void AgentIndexRuntimeStarter::stop() {
  std::shared_ptr<AgentIndexRuntime> runtime;
  {
    std::lock_guard guard(lock_);
    runtime = runtime_;
    setRuntime(nullptr);
  }
  if (runtime) runtime->stop();
}

void AgentIndexRuntimeStarter::requestStop() {
  stopRequested_ = true;
  std::shared_ptr<AgentIndexRuntime> runtime;
  {
    std::lock_guard guard(stoppableLock_);
    runtime = stoppable_.lock();
  }
  if (runtime) runtime->requestStop();
}

void AgentIndexRuntimeStarter::setRuntime(std::shared_ptr<AgentIndexRuntime> runtime) {
  {
    std::lock_guard guard(stoppableLock_);
    stoppable_ = runtime;
  }
  runtime_ = std::move(runtime);
}

void AgentIndexRuntimeStarter::logStatusFailure(std::string_view description) const {
  // A busy or damaged database leaves the counts out of this tick's status; the log says why.
  logger_.log("index: status counts unavailable: " + std::string(description), "index-status-failed", clock_.now());
}

std::optional<std::string> AgentIndexRuntimeStarter::failure() const {
  if (!options_.lazyIndexEnabled) return std::nullopt;
  std::shared_ptr<AgentIndexRuntime> runtime;
  {
    std::lock_guard guard(lock_);
    if (lastError_) return lastError_;
    runtime = runtime_;
  }
  if (!runtime) return std::nullopt;
  const auto index = runtime->index();
  if (runtime->damaged()) {
    const std::string damage = index->damageDescription();
    return "index damaged, rebuilding" + (damage.empty() ? std::string() : ": " + damage);
  }
  if (auto refused = index->writeFailure()) return "could not write the index: " + *refused;
  return std::nullopt;
}

std::optional<AgentIndexWork> AgentIndexRuntimeStarter::work() const {
  std::shared_ptr<AgentIndexRuntime> runtime;
  {
    std::lock_guard guard(lock_);
    runtime = runtime_;
  }
  if (!runtime) return std::nullopt;
  return runtime->work();
}

void AgentIndexRuntimeStarter::releaseStreamHeapTop() {
  std::shared_ptr<AgentIndexRuntime> runtime;
  {
    std::lock_guard guard(lock_);
    runtime = runtime_;
  }
  if (runtime) runtime->releaseStreamHeapTop();
}

std::optional<AgentIndexStatus> AgentIndexRuntimeStarter::status() const {
  if (!options_.lazyIndexEnabled) return std::nullopt;
  std::shared_ptr<AgentIndexRuntime> runtime;
  AgentIndexStatus status;
  {
    std::lock_guard guard(lock_);
    runtime = runtime_;
    status.lastError = lastError_;
  }
  if (!runtime) return status;
  status.running = true;
  status.rootCount = static_cast<std::int64_t>(runtime->roots().size());
  if (runtime->damaged()) {
    // Its counts cannot be read; the next tick moves the file aside and rebuilds.
    const std::string damage = runtime->index()->damageDescription();
    status.lastError = "index damaged, rebuilding" + (damage.empty() ? std::string() : ": " + damage);
    return status;
  }
  if (!status.lastError) status.lastError = runtime->lastFailure();
  status.eventStream = runtime->isStreaming();
  status.watchLimit = runtime->watchLimitMessage();
  try {
    const V3IndexStatus index = runtime->index()->status();
    status.state = std::string(rawValue(index.state));
    status.itemCount = index.itemCount;
    status.listedFolderCount = index.listedFolderCount;
  } catch (const std::exception& error) {
    logStatusFailure(error.what());
  } catch (...) {
    logStatusFailure("unknown error");
  }
  return status;
}

}  // namespace kestrova
