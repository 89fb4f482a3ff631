#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/AgentIndexWork.h"
#include "agent/common/SerialQueue.h"
#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexEventApplier.h"
#include "agent/index/IndexExclusions.h"
#include "agent/index/IndexFileEventStream.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/IndexSeeder.h"
#include "agent/index/SQLiteItemIndex.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The driver of the folder index for one set of served roots: opens "index.sqlite" in the state
// folder with the agent's index configuration, seeds it once from the legacy snapshot files, keeps
// the index's event stream running and does the background work (crawl of unlisted folders, then
// the verification crawl when requested, then journal retention) on its queue
// "com.norrit.tovrel.index", one run at a time. Events are applied on "com.norrit.tovrel.index.events".
//
// Every message goes to `log`, each line beginning "index: ". Made only through make() (blocks on
// its queues hold the runtime weakly). When the roots change the agent stops this runtime and makes
// a new one; releasing the last reference stops it too.
class AgentIndexRuntime : public std::enable_shared_from_this<AgentIndexRuntime> {
 public:
  struct Settings {
    std::filesystem::path stateDirectory;
    std::vector<std::filesystem::path> roots;
    // The roots' contexts, looked at beforehand on workers of their own, one per root in order
    // (SQLiteItemIndex::Configuration::rootContexts); empty: made here, waiting on each root's disk.
    std::vector<IndexRootContext> rootContexts;
    IndexExclusions exclusions = IndexExclusions::standard();
    IndexSeeder::LegacyFiles legacyFiles;
    std::optional<std::int64_t> legacyMaxDepth;
    // Told of each root (its standardized folder) newly marked for verification, from the index's
    // threads and never waiting for them: the owner looks at the roots again soon, so that a
    // runtime that verifies the folder replaces this one once the folder can be held again.
    std::function<void(const std::filesystem::path& root)> rootMarkedForVerification;
  };

  // What tests replace.
  struct Environment {
    const Clock* clock = nullptr;  // null: the system clock
    std::chrono::microseconds eventLatency = std::chrono::milliseconds(500);
    // Runs before each start of the event stream; what it throws fails that start as a refusal of
    // the platform's would. Unset: nothing runs.
    std::function<void()> beforeStreamStart;
    // Told of each stream once it has started. Unset: nobody is told.
    std::function<void(IndexFileEventStream& stream)> streamStarted;
  };

  // Every line has the key of its kind of event, so that a rate limit on one kind (say repeated
  // batch failures) never hides another (the end of a verification crawl).
  using Log = std::function<void(const std::string& line, std::string_view key)>;

  static constexpr int foldersPerStep = 256;
  static constexpr double verificationInterval = 86400;
  // Once a try at the event stream after its failed start has failed too, the next try waits this
  // long, doubled after each further failure up to the longest wait.
  static constexpr std::chrono::seconds firstStreamRetryDelay{1};
  static constexpr std::chrono::seconds longestStreamRetryDelay{60};
  // While folders are owed a listing (their listing failed: IndexReconciler::owedListings), they
  // are listed again on the queue this long after one became owed, and again as long as any stays
  // owed: a disk error that stops, or a mode that allows the agent again, may raise no event.
  static constexpr std::chrono::seconds owedListingRetryInterval{2};

  // Opens the index and seeds it when it is pristine; "index: seeded from the legacy snapshot
  // (<report>)" when it was. Throws what opening or seeding throws.
  static std::shared_ptr<AgentIndexRuntime> make(Settings settings, Log log, Environment environment);
  static std::shared_ptr<AgentIndexRuntime> make(Settings settings, Log log);
  ~AgentIndexRuntime();
  AgentIndexRuntime(const AgentIndexRuntime&) = delete;
  AgentIndexRuntime& operator=(const AgentIndexRuntime&) = delete;

  // The index, sharing ownership of everything it leans on (its folder lister included), so a
  // holder such as the LAN server may keep it past this runtime.
  std::shared_ptr<SQLiteItemIndex> index() const;
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

  // Starts the event stream once and schedules background work. Never throws: a stream that cannot
  // be made or started is logged ("index: event stream did not start (<error>); the crawl and
  // verification still run", "index-event-stream-failed"), a verification is requested instead,
  // the crawl runs anyway, and tick() tries the stream again. A root the stream may not read fails
  // no start: it is logged ("index: cannot watch <root>: <reason>; ...", key "index-root-unwatched
  // <root>") and relisted whole once the stream watches it.
  void start();
  // Requests a verification when one is due (a failed check is logged and counts as not due), or
  // while the event stream is short of watches, then schedules background work. A verification
  // due while a root marked for verification still cannot be opened waits: it would compare
  // nothing there, and this runtime gives way to one that verifies once the folder is back.
  //
  // After start() found no stream, or once the stream ended by itself (dropped by the tick, logged
  // "index: event stream ended; starting it again", "index-event-stream-failed"), each tick at
  // which every root opens tries it again on the queue; once such a try has failed, the next waits firstStreamRetryDelay, doubled per further
  // failure up to longestStreamRetryDelay (on the clock's monotonic reading). A try that fails is
  // logged ("index: event stream did not start (<error>); trying again in <n> s",
  // "index-event-stream-failed") and, as every start the index cannot resume, leaves a verification
  // owed, so that while the stream stays refused the index is verified at the pace of the tries.
  // One that starts asks for a verification crawl, since changes made while no stream ran raised
  // no event ("index: event stream started again; verifying what changed meanwhile",
  // "index-event-stream-started").
  void tick();
  // Asks for a verification crawl and schedules background work: a root's folder came back or was
  // replaced, so neither the rows nor the stream's watches say anything of what is there now.
  void requestVerification();
  // Runs the wake catch-up on the queue; a verification it asks for is scheduled.
  void handleWake();
  // Final and immediate, from any thread: no background work is scheduled afterwards, and a crawl
  // step, verification crawl or wake catch-up in progress ends within one folder's listing without
  // committing that step (its folders stay owed to the next run); retention is skipped. Returns at
  // once.
  void requestStop();
  // requestStop, then stops the stream, waits for the run in progress and closes its index to
  // mutations (SQLiteItemIndex::closeToMutations): a phone's change still on the disk then
  // records nothing through it, and a later one is refused. Nothing of this runtime writes the
  // database once it returns, and it never waits for a change's step on the disk (called from the
  // runtime's own queue it cannot wait, and returns at once).
  void stop();

  // Waits until the work queued so far on both queues has run (tests, and callers that need the
  // background run to be over).
  void waitForQueuedWork();

  // Whether the event stream runs and delivers; false while it is being started again, and once it
  // ended by itself (the next tick drops it and starts another, as after a failed start).
  bool isStreaming() const;

  // While the system's watch limit leaves folders unwatched by the index's stream, changes in them
  // come with no event: every tick then asks for a verification crawl, "index: <message>" is logged
  // ("index-watch-limit") and this says why (fileEventWatchLimitMessage, "verifying the index by
  // crawls"). Nothing otherwise.
  std::optional<std::string> watchLimitMessage() const;

  // The roots (standardized folders) that this runtime found away, swapped or unreadable, or whose
  // move its stream reported (IndexVerificationMarks): its rows and watches of them are in doubt
  // until a new runtime verifies them. In root order; any thread; reads no database.
  std::vector<std::filesystem::path> rootsMarkedForVerification() const;
  // Whether work on the index, or a read or mutation it served, failed because its database file is
  // damaged; the owner then moves the file aside and builds a new runtime. Meanwhile the index
  // answers V3 with rootUnavailable (SQLiteItemIndex::damaged).
  bool damaged() const;

  // The last failure of an event batch or of background work (a full disk, say), kept until a
  // background run (crawl, the verification crawl it asks for, retention) completes without one;
  // nothing otherwise. While one is kept, each tick tries to give the index's log space back.
  std::optional<std::string> lastFailure() const;

  // How far its work has come (AgentIndexWork): an event batch counts once it has listed folders
  // (or failed), a background run once it crawled, verified or removed records (or failed). Any
  // thread; never waits on the work.
  AgentIndexWork work() const;
  // Has its event stream's reading thread give back the free top of its heap, which the blocks of
  // the batches it made grow as they are freed (IndexFileEventStream::releaseHeapTop): for once
  // its work has ended. Returns at once; does nothing without a stream.
  void releaseStreamHeapTop();

 private:
  struct Parts;
  struct OwedListingsCell;

  AgentIndexRuntime(Settings settings, Log log, Environment environment);
  // From the reconciler, on any thread holding its batch lock: queues one retry of the owed
  // folders after owedListingRetryInterval, unless one is queued already.
  void owedListingFound();
  // On the queue: lists the owed folders again; queues the next retry while any stays owed.
  void retryOwedListings();
  // Notes a failure that says the database file is damaged.
  void noteDamage(const std::exception& error);
  // Logs a batch the index could not take and asks for a verification crawl.
  void eventBatchFailed(const std::exception& error);
  // The watch-limit fallback: true when the stream is short of watches (logged, verification asked).
  bool fallBackForWatchLimit();
  // Makes and starts the event stream and keeps it; what making or starting it throws goes to the
  // caller. False when stop() or another start came first (the stream made is dropped).
  bool startStream();
  // From tick(): drops a stream that ended by itself (a failure owed a new try), then queues a new
  // try at the stream when one is owed and due, and every root opens.
  void retryStreamIfDue();
  // On the queue: one try at the stream, logged either way; verifies once it starts.
  void retryStream();
  // Notes a failed start (lock_ held) and says how long the next try waits.
  std::chrono::seconds noteStreamFailureLocked();
  void scheduleBackgroundWork();
  void runBackgroundWork();
  bool isStopped() const;

  const std::vector<std::filesystem::path> roots_;
  const Log log_;
  const Clock& clock_;
  const std::chrono::microseconds eventLatency_;
  const std::function<void()> beforeStreamStart_;
  const std::function<void(IndexFileEventStream&)> streamStarted_;
  const std::shared_ptr<OwedListingsCell> owedListings_;
  std::shared_ptr<Parts> parts_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<SerialQueue> streamQueue_;

  mutable std::mutex lock_;  // guards the ten fields below; never held while calling the index
  std::shared_ptr<IndexFileEventStream> stream_;
  bool stopped_ = false;
  bool backgroundRunning_ = false;
  bool verificationRequested_ = false;
  std::optional<std::string> lastFailure_;
  std::uint64_t workEnded_ = 0;  // AgentIndexWork::ended
  int streamFailures_ = 0;       // failed starts of the event stream since it last ran
  bool streamRetryQueued_ = false;
  bool owedRetryQueued_ = false;
  std::chrono::steady_clock::time_point nextStreamRetry_{};  // on clock_'s monotonic reading
  std::atomic<bool> damaged_{false};
};

}  // namespace kestrova
