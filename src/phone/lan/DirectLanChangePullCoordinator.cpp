/*
 * Runs a pull operation for a snapshot folder behind two gates: an in-memory state per folder,
 * which lets callers join a running pull or skip a recent one, and a lock file taken in run. The
 * operation works on its own thread, and its result, error or time-out is turned into an outcome
 * that pull shares with the joined callers. Exclusive access takes the same lock file but bypasses
 * the in-memory state. The app group operations built here are what a caller can pass to pull.
 */
#include "phone/lan/DirectLanChangePullCoordinator.h"

#include <algorithm>
#include <thread>

#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanSnapshotDirectoryLock.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/lan/ProviderSnapshotWriteLock.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "platform/net/URLError.h"
#include "platform/time/Semaphore.h"

namespace kestrova {
namespace {

// Seconds as a wait; clamped so that a deadline stays far inside the monotonic clock's range, and
// not a number counts as the shortest wait.
std::chrono::microseconds waitOf(double seconds, std::chrono::microseconds shortest) {
  constexpr double longest = 100'000'000;  // about three years
  // Negated because each comparison with NaN is false, which sends NaN to the shortest wait
  // instead of into the cast. With a shortest wait of 100 ms, 0.05 s becomes 100000 microseconds
  // and 2.5 s becomes 2500000.
  if (!(seconds * 1e6 > static_cast<double>(shortest.count()))) return shortest;
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(seconds, longest) * 1e6));
}

std::string failureDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

DirectLanChangePullCoordinator::Operation DirectLanChangePullCoordinator::appGroupOperation(RouteDownload download,
                                                                                          AppGroupOptions options) {
  const std::string appGroup(DirectLanAppGroupConfigKeys::defaultAppGroupIdentifier);
  // Defaults are filled in once, when the operation is built; the reader is made anew on each
  // call.
  if (!options.keyStore) options.keyStore = DirectLanAppGroupConfigReader::appGroupKeyStore(appGroup, options.folders);
  if (!options.makeExecutor) {
    options.makeExecutor = [](DirectLanAppGroupConfigReader reader) { return DirectLanAppGroupRouteExecutor(std::move(reader)); };
  }
  return [download = std::move(download), options = std::move(options), appGroup](
             const std::filesystem::path& snapshotDirectory, std::stop_token stop) -> std::optional<Pulled> {
    if (!options.keyStore) return std::nullopt;
    auto reader = DirectLanAppGroupConfigReader::forScope(OriginScope{std::string(OriginScope::legacyDomainIdentifier), appGroup},
                                                          options.keyStore, options.folders);
    // A trial read whose value is dropped: it only tells an unreadable configuration, reported as
    // not configured, from errors of the pull itself, which pass through.
    try {
      reader.endpointConfig();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const auto executor = options.makeExecutor(std::move(reader));
    return executor.perform(
        [&](const DirectLanEndpointConfig& route) { return download(route, snapshotDirectory, stop); }, stop);
  };
}

DirectLanChangePullCoordinator::Operation DirectLanChangePullCoordinator::appGroupOperation(AppGroupOptions options) {
  // Made in a statement of its own, since options is moved from in the next one and argument
  // evaluation order is not fixed.
  auto download = standardRouteDownload(options.sequenceStore);
  return appGroupOperation(std::move(download), std::move(options));
}

DirectLanChangePullCoordinator::Operation DirectLanChangePullCoordinator::appGroupOperation() {
  return appGroupOperation(AppGroupOptions{});
}

DirectLanChangePullCoordinator::RouteDownload DirectLanChangePullCoordinator::standardRouteDownload(
    std::shared_ptr<DirectPairedRequestSequencing> sequenceStore) {
  if (!sequenceStore) {
    // The process-wide store lives for the whole process: shared without ownership.
    sequenceStore = std::shared_ptr<DirectPairedRequestSequencing>(std::shared_ptr<void>(),
                                                                   &DirectPairedRequestSequenceStore::shared());
  }
  return [sequenceStore](const DirectLanEndpointConfig& route, const std::filesystem::path& snapshotDirectory,
                         std::stop_token stop) {
    const auto downloader =
        DirectLanSnapshotDownloader(route, DirectLanSnapshotDownloader::standardDataLoader(route), sequenceStore,
                                    [] { return SystemClock::shared().now(); }, DirectLanRetryPolicy(1, {500'000'000}))
            .withStreamingLoader(DirectLanSnapshotDownloader::standardStreamingLoader(route))
            .withContentMetadataBatchSize(256)
            .withStopToken(stop);
    const auto result = downloader.downloadChanges(snapshotDirectory, false);
    return Pulled{result.hasChanges(), result.resetRequired};
  };
}

DirectLanChangePullCoordinator& DirectLanChangePullCoordinator::shared() {
  static DirectLanChangePullCoordinator coordinator;
  return coordinator;
}

DirectLanChangePullOutcome DirectLanChangePullCoordinator::pull(const std::filesystem::path& snapshotDirectory,
                                                                double minimumInterval, double timeout, Date now,
                                                                const Operation& operation) {
  const std::string key = ProviderSnapshotWriteLock::folderKey(snapshotDirectory);
  std::promise<DirectLanChangePullOutcome> promise;
  {
    std::unique_lock guard(lock_);
    FolderState& folder = folders_[key];
    // The future is copied before unlocking, as the running caller resets inFlight when it ends.
    // Waiting happens without lock_, which that caller needs in order to finish.
    if (folder.inFlight) {
      const auto running = *folder.inFlight;
      ++folder.waiting;
      guard.unlock();
      auto outcome = running.get();
      guard.lock();
      --folders_[key].waiting;
      return outcome;
    }
    // With an interval of 30 s and a completion at second 100, a call at 120 is skipped and one at
    // 130 runs. A call at 90 gives -10 and is skipped too.
    if (folder.lastCompletedAt &&
        std::chrono::duration<double>(now - *folder.lastCompletedAt).count() < minimumInterval) {
      return DirectLanChangePullOutcome::skippedRecentPull();
    }
    // Set under the same lock as the checks above, so two callers cannot both start a pull of this
    // folder.
    folder.inFlight = promise.get_future().share();
  }
  const DirectLanChangePullOutcome outcome = run(snapshotDirectory, timeout, operation);
  {
    std::lock_guard guard(lock_);
    FolderState& folder = folders_[key];
    // Cleared together with recording the completion, so a caller arriving now meets the interval
    // check rather than a finished pull. Joined callers keep their own copy of the future and wake
    // at set_value.
    folder.inFlight.reset();
    // A busy lock is no completion: the next caller may try again at once.
    if (outcome.outcome != DirectLanChangePullOutcome::Case::skippedBusy) folder.lastCompletedAt = clock_.now();
  }
  promise.set_value(outcome);
  return outcome;
}

std::size_t DirectLanChangePullCoordinator::waitingCallers(const std::filesystem::path& snapshotDirectory) {
  std::lock_guard guard(lock_);
  // Uses find, so that asking about an unknown folder adds no entry.
  const auto folder = folders_.find(ProviderSnapshotWriteLock::folderKey(snapshotDirectory));
  return folder == folders_.end() ? 0 : folder->second.waiting;
}

DirectLanChangePullOutcome DirectLanChangePullCoordinator::run(const std::filesystem::path& snapshotDirectory, double timeout,
                                                               const Operation& operation) const {
  auto pullLock = DirectLanSnapshotDirectoryLock::acquire(snapshotDirectory, lockFileName);
  if (!pullLock) return DirectLanChangePullOutcome::skippedBusy();

  Semaphore finished;
  std::optional<Pulled> pulled;
  std::exception_ptr error;
  // Joined below before anything it touches goes away: a timed-out pull still holds the lock until
  // it has stopped.
  std::jthread worker([&](std::stop_token stop) {
    try {
      pulled = operation(snapshotDirectory, stop);
    } catch (...) {
      error = std::current_exception();
    }
    // Signalled after success and failure alike, so a failed operation ends the wait at once.
    finished.signal();
  });
  const bool inTime = clock_.waitFor(finished, waitOf(timeout, minimumTimeout));
  if (!inTime) worker.request_stop();
  // pulled and error are written by the worker and read only after this join. It waits as long as
  // the operation takes to stop, so pull can return later than its time-out.
  worker.join();
  pullLock->release();

  // Comes first: an operation that still completes after the time ran out is reported as timed out
  // and its result dropped.
  if (!inTime) return DirectLanChangePullOutcome::failed(URLError(URLErrorCode::timedOut, "The request timed out.").what());
  if (error) return DirectLanChangePullOutcome::failed(failureDescription(error));
  if (!pulled) return DirectLanChangePullOutcome::notConfigured();
  return DirectLanChangePullOutcome::pulled(pulled->hasChanges, pulled->resetRequired);
}

void DirectLanChangePullCoordinator::exclusiveAccessErased(const std::filesystem::path& snapshotDirectory,
                                                           double timeoutSeconds, std::stop_token stop, const Clock& clock,
                                                           const std::function<void()>& body) {
  // A time-out of zero or less puts the deadline at now; the lock is still tried once, because the
  // loop checks the deadline after the attempt. With 0.5 s, tries fall at about 0, 200, 400 and
  // 600 ms.
  const auto deadline = clock.monotonicNow() + waitOf(timeoutSeconds, std::chrono::microseconds(0));
  Semaphore stopped;
  // Declared after the semaphore it signals, so it is destroyed first. If stop was already
  // requested it signals immediately, yet a free lock is still taken and body runs.
  std::stop_callback wakeOnStop(stop, [&] { stopped.signal(); });
  for (;;) {
    if (auto pullLock = DirectLanSnapshotDirectoryLock::acquire(snapshotDirectory, lockFileName)) {
      body();
      return;
    }
    if (clock.monotonicNow() >= deadline) throw DirectLanChangePullError::snapshotBusy();
    // True means the semaphore was signalled by the stop; false means the poll interval passed and
    // the lock is tried again.
    if (clock.waitFor(stopped, exclusiveAccessPollInterval)) throw URLError(URLErrorCode::cancelled, "cancelled");
  }
}

}  // namespace kestrova
