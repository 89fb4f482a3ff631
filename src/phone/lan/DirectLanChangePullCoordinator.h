#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "phone/lan/DirectLanChangePullError.h"
#include "phone/lan/DirectLanChangePullOutcome.h"
#include "core/transport/DirectPairedRequestSequencing.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keystore/KeyStore.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Runs change pulls into snapshot folders one at a time: within a process, callers that arrive
// while a pull of the same folder runs wait for it and share its outcome; across the processes of
// the app group, the folder's pull lock (".direct-lan-pull.lock") lets one pull run and skips the
// others at once. Each folder keeps its own running pull and last completion, so pulls of two
// folders neither join nor hold back each other.
class DirectLanChangePullCoordinator {
 public:
  static constexpr const char* lockFileName = ".direct-lan-pull.lock";
  static constexpr std::chrono::milliseconds minimumTimeout{100};
  static constexpr std::chrono::milliseconds exclusiveAccessPollInterval{200};

  // What a pull brought, as far as the coordinator reports it.
  struct Pulled {
    bool hasChanges = false;
    bool resetRequired = false;
  };
  // One pull into the folder. Nothing means nothing is configured to pull from. It should end soon
  // after `stop` is requested (the time-out asks for that), and may throw.
  using Operation = std::function<std::optional<Pulled>(const std::filesystem::path& snapshotDirectory, std::stop_token stop)>;

  // Fetches the Mac's change feed into the folder over one route's configuration (the download
  // client's change download, contents left out); may throw, and should end soon after `stop`.
  using RouteDownload = std::function<Pulled(const DirectLanEndpointConfig& route, const std::filesystem::path& snapshotDirectory,
                                             std::stop_token stop)>;
  struct AppGroupOptions {
    UserDefaultsFolders folders = UserDefaultsFolders::fromEnvironment();
    std::shared_ptr<KeyStore> keyStore;  // default: the app group's key store
    // Default: every collaborator at its default (the shared refreshers and route manager).
    std::function<DirectLanAppGroupRouteExecutor(DirectLanAppGroupConfigReader)> makeExecutor;
    // Numbers the requests of the standard download; default: the process's sequence store.
    std::shared_ptr<DirectPairedRequestSequencing> sequenceStore;
  };

  // The pull of the app group's legacy origin: nothing (not configured) when its endpoint
  // configuration cannot be read, without any request; otherwise `download` run through the route
  // executor's perform, with the pull's stop. Each call reads the configuration afresh. Errors of
  // perform reach the coordinator unchanged.
  static Operation appGroupOperation(RouteDownload download, AppGroupOptions options);
  // The standard pull: appGroupOperation over standardRouteDownload(options.sequenceStore); without
  // options, with every default.
  static Operation appGroupOperation(AppGroupOptions options);
  static Operation appGroupOperation();

  // The change feed fetched into the folder by a DirectLanSnapshotDownloader made for the route:
  // the standard loaders for the route's trust policy (the Mac's pin on a direct route, the
  // system's checks through the relay), one retry after 500 ms, content metadata in batches of 256,
  // file contents left out, and the stop ending its loads. Pulled carries the result's hasChanges
  // and resetRequired; the downloader's errors pass unchanged. No sequence store: the process's.
  static RouteDownload standardRouteDownload(std::shared_ptr<DirectPairedRequestSequencing> sequenceStore = nullptr);

  // `clock` keeps the completion times and measures the time-out.
  explicit DirectLanChangePullCoordinator(const Clock& clock = SystemClock::shared()) : clock_(clock) {}
  DirectLanChangePullCoordinator(const DirectLanChangePullCoordinator&) = delete;
  DirectLanChangePullCoordinator& operator=(const DirectLanChangePullCoordinator&) = delete;

  // The process's coordinator, on the system clock.
  static DirectLanChangePullCoordinator& shared();

  // One pull, never throwing; every failure is an outcome:
  //  - a pull of this folder in flight: its outcome, nothing else happens (this caller's arguments
  //    are not used);
  //  - the folder's last completion less than `minimumInterval` seconds before `now` (or after it):
  //    skippedRecentPull;
  //  - the pull lock held elsewhere (another process, a pull or exclusive access in this one):
  //    skippedBusy at once, not counted as a completion;
  //  - otherwise `operation` runs on a thread of its own with `timeout` seconds (at least 0.1 s):
  //    pulled, notConfigured, failed with the error's text, or, when the time runs out first,
  //    failed with the text of URLError timedOut. A timed-out operation is asked to stop, and the
  //    pull lock is released only once it has ended. The completion time is then recorded.
  DirectLanChangePullOutcome pull(const std::filesystem::path& snapshotDirectory, double minimumInterval, double timeout,
                                  Date now, const Operation& operation);

  // Runs `body` holding the folder's pull lock, so that no pull changes the snapshot meanwhile, and
  // returns what it returns; its error reaches the caller unchanged after the lock was released.
  // Busy: tries again every 200 ms on `clock` until `timeoutSeconds` have passed (one try for zero
  // or less), then throws DirectLanChangePullError::snapshotBusy. A stop requested while waiting
  // throws URLError cancelled. Never re-entrant: nested access to the same folder waits and fails.
  template <class Body>
  static auto withExclusiveSnapshotAccess(const std::filesystem::path& snapshotDirectory, double timeoutSeconds, Body&& body,
                                          std::stop_token stop = {}, const Clock& clock = SystemClock::shared())
      -> std::remove_cvref_t<std::invoke_result_t<Body&>> {
    using Value = std::remove_cvref_t<std::invoke_result_t<Body&>>;
    if constexpr (std::is_void_v<Value>) {
      exclusiveAccessErased(snapshotDirectory, timeoutSeconds, stop, clock, body);
    } else {
      std::optional<Value> value;
      exclusiveAccessErased(snapshotDirectory, timeoutSeconds, stop, clock, [&] { value.emplace(body()); });
      return std::move(*value);
    }
  }

  // Callers waiting right now for a pull of this folder that another caller started (for tests).
  std::size_t waitingCallers(const std::filesystem::path& snapshotDirectory);

 private:
  struct FolderState {
    std::optional<std::shared_future<DirectLanChangePullOutcome>> inFlight;
    std::size_t waiting = 0;
    std::optional<Date> lastCompletedAt;
  };

  DirectLanChangePullOutcome run(const std::filesystem::path& snapshotDirectory, double timeout,
                                 const Operation& operation) const;
  static void exclusiveAccessErased(const std::filesystem::path& snapshotDirectory, double timeoutSeconds,
                                    std::stop_token stop, const Clock& clock, const std::function<void()>& body);

  const Clock& clock_;
  std::mutex lock_;
  std::map<std::string, FolderState> folders_;  // by ProviderSnapshotWriteLock::folderKey
};

}  // namespace kestrova
