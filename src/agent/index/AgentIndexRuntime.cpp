#include "agent/index/AgentIndexRuntime.h"
#include "agent/index/IndexDamage.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "agent/index/AgentIndexWakeCatchUp.h"
#include "agent/index/IndexDisk.h"
#include "agent/index/IndexWorkStopped.h"
#include "agent/monitors/FileEventWatchLimit.h"
#include "core/v3/V3Error.h"
#include "platform/events/FileEventError.h"
#include "platform/process/AllocatorTuning.h"

namespace kestrova {

namespace {

// A V3Error's own text is its code alone; the detail says which step failed.
std::string describe(const std::exception& error) {
  if (const auto* v3 = dynamic_cast<const V3Error*>(&error); v3 && v3->detail) {
    return std::string(v3->what()) + " (" + *v3->detail + ")";
  }
  return error.what();
}

// The text of the exception being handled; only for use inside a catch block.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& error) {
    return describe(error);
  } catch (...) {
    return "unknown error";
  }
}

// How long the tick waits for a look at a root's folder: the run loop must go on, and stop, long
// before a disk that hangs counts as not answering.
constexpr std::chrono::milliseconds tickLookPatience{250};

// The index's queues let what is already queued run when they are dropped; a failure that escapes
// queued work is logged like every other index message.
std::shared_ptr<SerialQueue> makeQueue(std::string label, const AgentIndexRuntime::Log& log) {
  SerialQueue::FailureLog failureLog;
  if (log) failureLog = [log](const std::string& line) { log("index: " + line, "index-queue-failed"); };
  return SerialQueue::withThread(std::move(label), SerialQueue::WhenDropped::runDueWork, std::move(failureLog));
}

}  // namespace

// The runtime a reconciler tells of folders owed a listing: set once the runtime is shared, and
// read under its lock, as the reconciler (held with the index) may outlive the runtime.
struct AgentIndexRuntime::OwedListingsCell {
  std::mutex lock;
  std::weak_ptr<AgentIndexRuntime> runtime;
};

struct AgentIndexRuntime::Parts {
  std::unique_ptr<SQLiteItemIndex> index;
  std::unique_ptr<IndexReconciler> reconciler;
  std::unique_ptr<IndexCrawler> crawler;
  std::unique_ptr<IndexEventApplier> applier;

  Parts(const AgentIndexRuntime::Settings& settings, const Clock& clock, std::shared_ptr<OwedListingsCell> owed) {
    auto configuration = SQLiteItemIndex::Configuration::standard(SQLiteItemIndex::databaseURL(settings.stateDirectory),
                                                                  settings.roots, settings.exclusions);
    configuration.rootContexts = settings.rootContexts;
    index = std::make_unique<SQLiteItemIndex>(std::move(configuration), clock);
    IndexReconcilerOptions options;
    if (settings.rootMarkedForVerification) {
      // The index's roots never change, and it outlives its reconciler.
      options.onRootMarked = [told = settings.rootMarkedForVerification, roots = &index->roots()](int root) {
        told(roots->at(static_cast<std::size_t>(root)).url);
      };
    }
    options.onListingOwed = [owed = std::move(owed)] {
      std::shared_ptr<AgentIndexRuntime> runtime;
      {
        std::lock_guard guard(owed->lock);
        runtime = owed->runtime.lock();
      }
      if (runtime) runtime->owedListingFound();
    };
    reconciler = std::make_unique<IndexReconciler>(*index, clock, std::move(options));
    crawler = std::make_unique<IndexCrawler>(*index, *reconciler, clock);
    applier = std::make_unique<IndexEventApplier>(*index, *reconciler);
    index->setFolderLister(reconciler.get());
  }
};

std::shared_ptr<AgentIndexRuntime> AgentIndexRuntime::make(Settings settings, Log log, Environment environment) {
  std::shared_ptr<AgentIndexRuntime> runtime(new AgentIndexRuntime(std::move(settings), std::move(log), environment));
  std::lock_guard guard(runtime->owedListings_->lock);
  runtime->owedListings_->runtime = runtime;
  return runtime;
}

std::shared_ptr<AgentIndexRuntime> AgentIndexRuntime::make(Settings settings, Log log) {
  return make(std::move(settings), std::move(log), Environment{});
}

AgentIndexRuntime::AgentIndexRuntime(Settings settings, Log log, Environment environment)
    : roots_(settings.roots),
      log_(std::move(log)),
      clock_(environment.clock ? *environment.clock : SystemClock::shared()),
      eventLatency_(environment.eventLatency),
      beforeStreamStart_(std::move(environment.beforeStreamStart)),
      streamStarted_(std::move(environment.streamStarted)),
      owedListings_(std::make_shared<OwedListingsCell>()),
      parts_(std::make_shared<Parts>(settings, clock_, owedListings_)),
      queue_(makeQueue("com.norrit.tovrel.index", log_)),
      streamQueue_(makeQueue("com.norrit.tovrel.index.events", log_)) {
  if (const auto report = IndexSeeder::seedIfNeeded(*parts_->index, settings.legacyFiles, settings.legacyMaxDepth)) {
    log_("index: seeded from the legacy snapshot (" + report->description() + ")", "index-seeded");
  }
}

AgentIndexRuntime::~AgentIndexRuntime() { stop(); }

std::shared_ptr<SQLiteItemIndex> AgentIndexRuntime::index() const {
  return std::shared_ptr<SQLiteItemIndex>(parts_, parts_->index.get());
}

bool AgentIndexRuntime::damaged() const { return damaged_ || parts_->index->damaged(); }

bool AgentIndexRuntime::isStopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

bool AgentIndexRuntime::isStreaming() const {
  std::shared_ptr<IndexFileEventStream> stream;
  {
    std::lock_guard guard(lock_);
    stream = stream_;
  }
  return stream && stream->delivering();
}

void AgentIndexRuntime::start() {
  {
    std::lock_guard guard(lock_);
    if (stopped_ || stream_ || streamFailures_ > 0) return;
  }
  try {
    startStream();
  } catch (const std::exception& error) {
    log_("index: event stream did not start (" + describe(error) + "); the crawl and verification still run",
         "index-event-stream-failed");
    std::lock_guard guard(lock_);
    verificationRequested_ = true;
    noteStreamFailureLocked();
  }
  fallBackForWatchLimit();
  scheduleBackgroundWork();
}

bool AgentIndexRuntime::startStream() {
  auto watching = IndexFileEventStream::watching(
      *parts_->index, *parts_->applier, eventLatency_, streamQueue_,
      [weak = weak_from_this()](const IndexBatchReport& report) {
        if (report.foldersListed == 0) return;
        // What the reconcile freed on this thread stays resident at its heap's top otherwise.
        AllocatorTuning::releaseHeapTop();
        if (const auto self = weak.lock()) {
          std::lock_guard guard(self->lock_);
          ++self->workEnded_;
        }
      },
      [weak = weak_from_this()](const std::exception& error) {
        if (const auto self = weak.lock()) self->eventBatchFailed(error);
      });
  if (beforeStreamStart_) beforeStreamStart_();
  watching.stream->start();
  std::shared_ptr<IndexFileEventStream> started(std::move(watching.stream));
  {
    std::lock_guard guard(lock_);
    // Otherwise stop came first: this stream goes away as `started` does.
    if (stopped_ || stream_) return false;
    stream_ = started;
    if (watching.start.verificationNeeded) verificationRequested_ = true;
  }
  // Started over the other roots: a root that may not be read is watched once it can, and its
  // batch then has it relisted whole.
  for (const auto& refused : started->refusedRoots()) {
    log_("index: " + std::string(FileEventError::watchFailed(refused.path, refused.errorNumber).what()) +
             "; following the other roots, and this one once it can be read",
         "index-root-unwatched " + refused.path);
  }
  if (streamStarted_) streamStarted_(*started);
  return true;
}

std::chrono::seconds AgentIndexRuntime::noteStreamFailureLocked() {
  ++streamFailures_;
  // The first failure may have been passing (a root walked while it went away): the next tick tries.
  std::chrono::seconds delay{0};
  if (streamFailures_ > 1) {
    delay = firstStreamRetryDelay;
    for (int failure = 2; failure < streamFailures_ && delay < longestStreamRetryDelay; ++failure) delay *= 2;
    delay = std::min(delay, longestStreamRetryDelay);
  }
  nextStreamRetry_ = clock_.monotonicNow() + delay;
  return delay;
}

void AgentIndexRuntime::retryStreamIfDue() {
  std::shared_ptr<IndexFileEventStream> ended;
  {
    std::lock_guard guard(lock_);
    ended = stream_;
  }
  if (ended && !ended->delivering()) {
    std::lock_guard guard(lock_);
    if (stopped_ || stream_ != ended) {
      ended.reset();
    } else {
      stream_.reset();
      noteStreamFailureLocked();
    }
  } else {
    ended.reset();
  }
  if (ended) {
    // Nothing it would have told comes any more: a new stream, and a verification once it runs.
    ended->stop();
    log_("index: event stream ended; starting it again", "index-event-stream-failed");
  }
  {
    std::lock_guard guard(lock_);
    if (stopped_ || stream_ || streamFailures_ == 0 || streamRetryQueued_) return;
    if (clock_.monotonicNow() < nextStreamRetry_) return;
  }
  // A root that does not open refuses its watch too; the owner replaces this runtime once it is
  // back, or the next tick tries.
  const auto& roots = parts_->index->configuration().roots;
  if (!std::all_of(roots.begin(), roots.end(),
                   [](const auto& root) { return IndexDisk::opensWithin(IndexRootContext::standardizedPath(root), tickLookPatience);
                   })) {
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (stopped_ || streamRetryQueued_) return;
    streamRetryQueued_ = true;
  }
  // On the queue, as the tree walk of a start may take a while on a large tree.
  queue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->retryStream();
  });
}

void AgentIndexRuntime::retryStream() {
  bool started = false;
  try {
    started = !isStopped() && startStream();
  } catch (...) {
    std::chrono::seconds delay{};
    {
      std::lock_guard guard(lock_);
      delay = noteStreamFailureLocked();
    }
    log_("index: event stream did not start (" + describeCurrentException() + "); trying again in " +
             std::to_string(delay.count()) + " s",
         "index-event-stream-failed");
  }
  {
    std::lock_guard guard(lock_);
    streamRetryQueued_ = false;
    if (!started) return;
    streamFailures_ = 0;
    // Changes made while no stream ran raised no event.
    verificationRequested_ = true;
  }
  log_("index: event stream started again; verifying what changed meanwhile", "index-event-stream-started");
  fallBackForWatchLimit();
  scheduleBackgroundWork();
}

std::optional<std::string> AgentIndexRuntime::watchLimitMessage() const {
  std::shared_ptr<IndexFileEventStream> stream;
  {
    std::lock_guard guard(lock_);
    stream = stream_;
  }
  if (!stream) return std::nullopt;
  return fileEventWatchLimitMessage(stream->watchShortfall(), "verifying the index by crawls");
}

bool AgentIndexRuntime::fallBackForWatchLimit() {
  const auto message = watchLimitMessage();
  if (!message) return false;
  log_("index: " + *message, "index-watch-limit");
  // The applier relists what the stream reported unwatched once; later changes there raise no
  // event, so only a crawl sees them.
  std::lock_guard guard(lock_);
  verificationRequested_ = true;
  return true;
}

void AgentIndexRuntime::owedListingFound() {
  {
    std::lock_guard guard(lock_);
    if (stopped_ || owedRetryQueued_) return;
    owedRetryQueued_ = true;
  }
  queue_->asyncAfter(owedListingRetryInterval, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->retryOwedListings();
  });
}

void AgentIndexRuntime::retryOwedListings() {
  {
    std::lock_guard guard(lock_);
    owedRetryQueued_ = false;
    if (stopped_) return;
  }
  IndexBatchReport report;
  try {
    report = parts_->reconciler->reconcileOwed();
  } catch (const IndexWorkStopped&) {
    return;
  } catch (const std::exception& error) {
    noteDamage(error);
    log_("index: listing the folders that could not be read failed: " + describe(error), "index-owed-listing-failed");
  }
  // Still failing: looked at again later, as no event may ever come for it.
  if (parts_->reconciler->owedListings() > 0) owedListingFound();
  // What it listed may hold folders never listed yet, which the crawl lists.
  if (report.foldersListed > 0) scheduleBackgroundWork();
}

void AgentIndexRuntime::requestVerification() {
  {
    std::lock_guard guard(lock_);
    verificationRequested_ = true;
  }
  scheduleBackgroundWork();
}

void AgentIndexRuntime::noteDamage(const std::exception& error) {
  if (IndexDamage::isDamagedDatabase(error)) damaged_ = true;
}

void AgentIndexRuntime::eventBatchFailed(const std::exception& error) {
  noteDamage(error);
  log_("index: event batch failed: " + describe(error), "index-event-batch-failed");
  // The file events of the batch are gone for good (inotify cannot replay them), so only a
  // verification crawl brings the index back in line with the disk.
  {
    std::lock_guard guard(lock_);
    verificationRequested_ = true;
    lastFailure_ = "event batch failed: " + describe(error);
    ++workEnded_;
  }
  scheduleBackgroundWork();
}

std::optional<std::string> AgentIndexRuntime::lastFailure() const {
  std::lock_guard guard(lock_);
  return lastFailure_;
}

AgentIndexWork AgentIndexRuntime::work() const {
  std::lock_guard guard(lock_);
  return AgentIndexWork{workEnded_, backgroundRunning_};
}

void AgentIndexRuntime::releaseStreamHeapTop() {
  std::shared_ptr<IndexFileEventStream> stream;
  {
    std::lock_guard guard(lock_);
    stream = stream_;
  }
  if (stream) stream->releaseHeapTop();
}

std::vector<std::filesystem::path> AgentIndexRuntime::rootsMarkedForVerification() const {
  std::vector<std::filesystem::path> marked;
  for (const int root : parts_->reconciler->verificationMarks().marked()) {
    marked.push_back(parts_->index->roots().at(static_cast<std::size_t>(root)).url);
  }
  return marked;
}

void AgentIndexRuntime::tick() {
  if (lastFailure()) parts_->index->releaseLogSpace();
  bool due = false;
  // A failed check counts as not due: the next tick asks again.
  try {
    due = parts_->crawler->verificationDue(clock_.now(), verificationInterval);
  } catch (...) {
    log_("index: verification check failed: " + describeCurrentException(), "index-verification-check-failed");
  }
  if (due) {
    const auto marked = rootsMarkedForVerification();
    // Each tick would otherwise crawl everything again while the folder stays away.
    due = std::all_of(marked.begin(), marked.end(),
                      [](const auto& root) { return IndexDisk::opensWithin(root.string(), tickLookPatience); });
  }
  if (due) {
    std::lock_guard guard(lock_);
    verificationRequested_ = true;
  }
  retryStreamIfDue();
  fallBackForWatchLimit();
  scheduleBackgroundWork();
}

void AgentIndexRuntime::handleWake() {
  std::weak_ptr<AgentIndexRuntime> weak = weak_from_this();
  queue_->async([weak] {
    const auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<IndexFileEventStream> stream;
    {
      std::lock_guard guard(self->lock_);
      stream = self->stream_;
    }
    try {
      const auto result = AgentIndexWakeCatchUp::run(*self->parts_->applier, *self->parts_->crawler,
                                                     *self->parts_->index, stream.get());
      if (result.verificationNeeded) {
        {
          std::lock_guard guard(self->lock_);
          self->verificationRequested_ = true;
        }
        self->scheduleBackgroundWork();
      }
    } catch (const IndexWorkStopped&) {
    } catch (const std::exception& error) {
      self->noteDamage(error);
      self->log_("index: wake catch-up failed: " + describe(error), "index-wake-catch-up-failed");
    }
  });
}

void AgentIndexRuntime::requestStop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  parts_->crawler->requestStop();
  // An event batch waiting for a listing on a disk that hangs would hold the stop with it.
  parts_->reconciler->stopWaiting();
}

void AgentIndexRuntime::stop() {
  requestStop();
  std::shared_ptr<IndexFileEventStream> stream;
  {
    std::lock_guard guard(lock_);
    stream = std::move(stream_);
  }
  if (stream) stream->stop();
  // Work already running uses the log and clock its owner lent; the owner may go away once stop
  // returns, so wait for it (unless stop is called from that work itself).
  if (queue_->isCurrent()) return;
  queue_->sync([] {});
  // A runtime that replaces this one on the same file must meet no record half made through this
  // index. A phone's change still on the disk (a hung disk may hold it for good) records nothing
  // once it ends: its writer takes it back and the phone asks the new index again.
  parts_->index->closeToMutations();
}

void AgentIndexRuntime::waitForQueuedWork() {
  queue_->sync([] {});
  streamQueue_->sync([] {});
}

void AgentIndexRuntime::scheduleBackgroundWork() {
  {
    std::lock_guard guard(lock_);
    if (stopped_ || backgroundRunning_) return;
    backgroundRunning_ = true;
  }
  std::weak_ptr<AgentIndexRuntime> weak = weak_from_this();
  if (weak.expired()) {
    // Only during construction or destruction, when no run may start.
    std::lock_guard guard(lock_);
    backgroundRunning_ = false;
    return;
  }
  queue_->async([weak] {
    if (const auto self = weak.lock()) self->runBackgroundWork();
  });
}

void AgentIndexRuntime::runBackgroundWork() {
  const Date startedAt = clock_.now();
  bool worked = false;  // crawled, verified or removed records: freed what it held meanwhile
  try {
    int listed = 0;
    while (!isStopped()) {
      const int count = parts_->crawler->runCrawlStep(foldersPerStep);
      if (count == 0) break;
      listed += count;
      worked = true;
    }
    if (listed > 0) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - startedAt).count();
      log_("index: crawl listed " + std::to_string(listed) + " folders in " + std::to_string(seconds) + " s",
           "index-crawl-progress");
    }

    bool verify = false;
    {
      std::lock_guard guard(lock_);
      verify = verificationRequested_ && !stopped_;
      verificationRequested_ = false;
    }
    if (verify) {
      worked = true;
      IndexBatchReport report;
      try {
        report = parts_->crawler->runVerificationCrawl(foldersPerStep);
      } catch (...) {
        // A verification cut short is still owed; the next tick asks for it again.
        std::lock_guard guard(lock_);
        verificationRequested_ = true;
        throw;
      }
      log_("index: verification crawl done (" + report.description() + ")", "index-verification-done");
    }

    if (isStopped()) throw IndexWorkStopped();
    // The crawl is over; the cache it filled is given back with the blocks of its work.
    if (listed > 0 || verify) parts_->index->releaseCacheMemory();
    const std::int64_t removed =
        parts_->index->applyRetention(SQLiteItemIndex::RetentionPolicy::standard(), clock_.now());
    if (removed > 0) {
      worked = true;
      log_("index: retention removed " + std::to_string(removed) + " journal records", "index-retention");
    }
    std::lock_guard guard(lock_);
    // In line with the disk again, unless a batch failed meanwhile and asked for another crawl.
    if (!verificationRequested_) lastFailure_.reset();
  } catch (const IndexWorkStopped&) {
    // The runtime is going away; the crawl goes on from the folders still unlisted next time.
  } catch (const std::exception& error) {
    noteDamage(error);
    log_("index: background work failed: " + describe(error), "index-background-failed");
    std::lock_guard guard(lock_);
    lastFailure_ = "background work failed: " + describe(error);
    worked = true;
  }
  // What the run freed on this thread stays resident at its heap's top otherwise.
  if (worked) AllocatorTuning::releaseHeapTop();
  std::lock_guard guard(lock_);
  if (worked) ++workEnded_;
  backgroundRunning_ = false;
}

}  // namespace kestrova
