/*
 * Checks how the agent runtime picks the folders to watch for file events and when it replaces its
 * monitor. Most tests pass the runtime a recording factory in place of the real one, call
 * refreshFileEventMonitor with root paths, then compare the folder lists the factory was asked for
 * with the status the runtime reports. The recorder is shared between test and runtime: the test
 * changes its fields between refreshes to imitate a failed start, a lost root or a reached watch
 * limit. The final test uses the real monitor on a temporary folder and waits for an actual change
 * to arrive.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <chrono>

#include "agent/monitors/SelectedRootFileEventMonitor.h"
#include "agent/common/AgentError.h"
#include "agent/runtime/RuntimeTestSupport.h"

namespace kestrova {
namespace agent_file_event_monitor_refresh_test {

// Monitors that only record which folders they were built for; start fails on request.
class RecordingMonitors final : public AgentFileEventMonitorFactory {
 public:
  struct Monitor final : AgentFileEventMonitor {
    Monitor(RecordingMonitors& recorder, std::vector<std::string> rootPaths)
        : owner(recorder), paths(std::move(rootPaths)) {}
    // Counting in the destructor shows when the runtime lets a monitor go, including one whose
    // start threw. It writes through the owner reference, so the recorder has to outlive the
    // monitors it made.
    ~Monitor() override { ++owner.stopped; }
    void start() override {
      if (owner.failStart) throw AgentError::fileEventStreamStartFailed(paths);
    }
    // Read from the recorder at each call, so a test can set the limit after the monitor has been
    // built and started.
    std::optional<std::string> watchLimitMessage() const override { return owner.watchLimit; }
    std::vector<std::string> lostRoots() const override { return lost; }
    RecordingMonitors& owner;
    std::vector<std::string> paths;
    // Kept per monitor, unlike the watch limit: a replacement starts with no lost roots, which is
    // what lets the runtime keep it on the next refresh.
    std::vector<std::string> lost;
  };

  std::unique_ptr<AgentFileEventMonitor> make(const std::vector<std::string>& rootPaths, double,
                                              AgentWakeup&) override {
    // Recorded before start is called, so a monitor that then fails to start still counts as
    // built.
    built.push_back(rootPaths);
    auto monitor = std::make_unique<Monitor>(*this, rootPaths);
    // A plain pointer beside the owning one that is returned. It dangles once the runtime drops
    // that monitor, so use it only after a refresh that left the newest monitor running.
    latest = monitor.get();
    return monitor;
  }

  Monitor* latest = nullptr;  // the monitor built last (the runtime holds it while it runs)

  std::vector<std::vector<std::string>> built;
  int stopped = 0;
  bool failStart = false;
  std::optional<std::string> watchLimit;
};

TEST(AgentFileEventMonitorRefresh, RebuildsOnlyWhenTheExistingRootFoldersChange) {
  testing::TemporaryFolder home;
  for (const char* folder : {"b", "a"}) std::filesystem::create_directories(home / folder);
  const std::string a = (home / "a").string(), b = (home / "b").string(), gone = (home / "gone").string();
  RecordingMonitors monitors;
  AgentLogLimiter logger(60, [](const std::string&) {});
  AgentRuntimeEnvironment environment;
  // Sharing from an empty shared_ptr gives a pointer that owns nothing, so dropping the
  // environment never tries to delete the recorder, which lives on the stack.
  environment.fileEventMonitors = std::shared_ptr<AgentFileEventMonitorFactory>(std::shared_ptr<void>(), &monitors);
  AgentRuntime runtime(AgentConfiguration::parse({"--state-dir", (home / "state").string()}, {home / "support", DeviceID("m")}),
                       logger, std::move(environment));

  // The missing folder and the order are deliberate: {b, gone, a} has to reach the factory as {a,
  // b}, and the next call's different order must not count as a change.
  runtime.refreshFileEventMonitor({b, gone, a});
  runtime.refreshFileEventMonitor({a, b});  // same existing folders: kept
  ASSERT_EQ(monitors.built, (std::vector<std::vector<std::string>>{{a, b}}));
  EXPECT_TRUE(runtime.fileEventStatus().enabled);
  EXPECT_EQ(runtime.fileEventStatus().watchedRoots, (std::vector<std::string>{a, b}));

  std::filesystem::remove(home / "b");
  monitors.failStart = true;
  runtime.refreshFileEventMonitor({a, b});
  // The list shrinks from {a, b} to {a} because b is gone from disk, though the caller still
  // passes both.
  EXPECT_EQ(monitors.built.back(), (std::vector<std::string>{a}));
  EXPECT_FALSE(runtime.fileEventStatus().enabled);
  // The text comes from the exception thrown in start; the refresh turns it into status instead of
  // letting it escape.
  EXPECT_EQ(runtime.fileEventStatus().lastError, "Failed to start inotify watches for roots: " + a);
  monitors.failStart = false;
  runtime.refreshFileEventMonitor({a, b});  // a failed start is retried on the next turn
  // The builds so far are {a, b}, the failed {a} and the retried {a}. The folders did not change
  // between the last two, so only the failure explains the third.
  EXPECT_EQ(monitors.built.size(), 3u);
  EXPECT_TRUE(runtime.fileEventStatus().enabled);
  EXPECT_EQ(runtime.fileEventStatus().lastError, std::nullopt);

  std::filesystem::remove(home / "a");
  runtime.refreshFileEventMonitor({a, b});  // no folder left: no monitor and no error
  EXPECT_EQ(monitors.built.size(), 3u);
  EXPECT_FALSE(runtime.fileEventStatus().enabled);
  EXPECT_EQ(runtime.fileEventStatus().lastError, std::nullopt);
  // The runtime is still alive here, so all three were dropped by refreshes: one replaced when b
  // went, one after its failed start, one when no folder was left.
  EXPECT_EQ(monitors.stopped, 3);  // every monitor built was dropped again
}

// A root moved away and back (or replaced) between two looks leaves the same folder paths, but
// the monitor's watches went with the old folder and nothing made in it meanwhile was watched.
TEST(AgentFileEventMonitorRefresh, RebuildsForALostRootOnceItLeadsToAFolderAgain) {
  testing::TemporaryFolder home;
  for (const char* folder : {"a", "b"}) std::filesystem::create_directories(home / folder);
  const std::string a = (home / "a").string(), b = (home / "b").string();
  RecordingMonitors monitors;
  AgentLogLimiter logger(60, [](const std::string&) {});
  AgentRuntimeEnvironment environment;
  environment.fileEventMonitors = std::shared_ptr<AgentFileEventMonitorFactory>(std::shared_ptr<void>(), &monitors);
  AgentRuntime runtime(AgentConfiguration::parse({"--state-dir", (home / "state").string()}, {home / "support", DeviceID("m")}),
                       logger, std::move(environment));
  using Built = std::vector<std::vector<std::string>>;

  runtime.refreshFileEventMonitor({a, b});
  monitors.latest->lost = {a};  // moved away and back before this look
  runtime.refreshFileEventMonitor({a, b});
  EXPECT_EQ(monitors.built, (Built{{a, b}, {a, b}}));
  runtime.refreshFileEventMonitor({a, b});  // the new monitor lost nothing: kept
  EXPECT_EQ(monitors.built.size(), 2u);

  // This marks the second monitor, since latest moved on with the rebuild above.
  monitors.latest->lost = {a};
  std::filesystem::rename(home / "a", home / "a-away");
  runtime.refreshFileEventMonitor({a, b});  // still away: followed without it
  std::filesystem::rename(home / "a-away", home / "a");
  // The running monitor covers only {b}, so a's return changes the folder list and brings the
  // fourth build.
  runtime.refreshFileEventMonitor({a, b});
  EXPECT_EQ(monitors.built, (Built{{a, b}, {a, b}, {b}, {a, b}}));
}

// A run watches its roots before its first scan reads them: watches set after that scan would
// leave a change made in between to the next full scan, an hour away by default.
TEST(AgentFileEventMonitorRefresh, ARunWatchesTheRootsBeforeItsFirstScan) {
  testing::RuntimeHarness harness;
  RecordingMonitors monitors;
  harness.adjustEnvironment = [&](AgentRuntimeEnvironment& environment) {
    environment.fileEventMonitors = std::shared_ptr<AgentFileEventMonitorFactory>(std::shared_ptr<void>(), &monitors);
  };
  // Empty means no export ran, whereas zero would mean a scan ran before any monitor was built.
  std::optional<std::size_t> builtAtTheFirstScan;
  harness.snapshots->duringExport = [&] { builtAtTheFirstScan = monitors.built.size(); };
  std::stop_source stop;
  // Arranged before run, which holds this thread until the token is stopped.
  harness.clock.at(harness.clock.now() + std::chrono::seconds(1), [&] { stop.request_stop(); });

  harness.runtime().run(stop.get_token());

  ASSERT_TRUE(builtAtTheFirstScan) << "no scan ran";
  EXPECT_EQ(*builtAtTheFirstScan, 1u);
  EXPECT_EQ(monitors.built, (std::vector<std::vector<std::string>>{{harness.root().string()}}));
}

TEST(AgentFileEventMonitorRefresh, DisabledFileEventsReportDisabled) {
  testing::TemporaryFolder home;
  std::filesystem::create_directories(home / "a");
  AgentLogLimiter logger(60, [](const std::string&) {});
  AgentRuntime runtime(AgentConfiguration::parse({"--disable-file-events"}, {home / "support", DeviceID("m")}), logger);
  runtime.refreshFileEventMonitor({(home / "a").string()});
  // The folder exists, so the disabled state comes from the option and not from a lack of roots to
  // watch.
  EXPECT_EQ(runtime.fileEventStatus(), (FileEventMonitorStatus{false, {}, 0, false, std::nullopt, "disabled", 0}));
}

TEST(AgentFileEventMonitorRefresh, PastTheWatchLimitEveryHeartbeatScansInFull) {
  testing::TemporaryFolder home;
  std::filesystem::create_directories(home / "a");
  RecordingMonitors monitors;
  AgentLogLimiter logger(60, [](const std::string&) {});
  AgentRuntimeEnvironment environment;
  environment.fileEventMonitors = std::shared_ptr<AgentFileEventMonitorFactory>(std::shared_ptr<void>(), &monitors);
  AgentRuntime runtime(AgentConfiguration::parse({"--state-dir", (home / "state").string()}, {home / "support", DeviceID("m")}),
                       logger, std::move(environment));
  runtime.refreshFileEventMonitor({(home / "a").string()});
  // With no limit set and nothing recorded there is no batch, so the full scans below come from
  // the limit.
  EXPECT_EQ(runtime.takeFileEvents(), std::nullopt);

  monitors.watchLimit = "inotify watch limit reached: 9 folders need watches, 8 watched; scanning in full until "
                        "fs.inotify.max_user_watches is raised";
  // The first batch is expected without this path, as a full scan covers it; the second turn has
  // no new event and must still ask for a full scan.
  runtime.wakeup().recordFileEvents({(home / "a/x").string()}, false);
  for (int heartbeat = 0; heartbeat < 2; ++heartbeat) {
    EXPECT_EQ(runtime.takeFileEvents(), (AgentFileEventBatch{{}, true})) << heartbeat;
  }
  // The limit is reported as the last error while the monitor stays enabled.
  EXPECT_EQ(runtime.fileEventStatus().lastError, monitors.watchLimit);
  EXPECT_TRUE(runtime.fileEventStatus().enabled);
}

TEST(AgentFileEventMonitorRefresh, TheRootMonitorWakesTheLoopWithTheChangedPaths) {
  testing::TemporaryFolder home;
  std::filesystem::create_directories(home / "root/docs");
  AgentLogLimiter logger(60, [](const std::string&) {});
  AgentRuntimeEnvironment environment;
  environment.fileEventMonitors = std::make_shared<SelectedRootFileEventMonitorFactory>(&logger);
  AgentRuntime runtime(AgentConfiguration::parse({"--state-dir", (home / "state").string(), "--file-event-latency", "0.05"},
                                                 {home / "support", DeviceID("m")}),
                       logger, std::move(environment));
  const std::string root = (home / "root").string();
  runtime.refreshFileEventMonitor({root});
  ASSERT_TRUE(runtime.fileEventStatus().enabled) << runtime.fileEventStatus().lastError.value_or("");

  // The temporary stream closes at the end of this statement, so the file is written before the
  // wait begins.
  std::ofstream(home / "root/docs/new.txt") << "x";
  std::optional<AgentFileEventBatch> batch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One wait may end with no batch, so the loop asks again until one arrives or ten seconds have
  // passed.
  while (!batch && std::chrono::steady_clock::now() < deadline) {
    runtime.wakeup().waitForEvent(std::chrono::seconds(1));
    batch = runtime.takeFileEvents();
  }
  ASSERT_TRUE(batch.has_value());
  // Looks for the one path and not an exact set, since the batch may hold other paths too.
  EXPECT_TRUE(batch->paths.contains(root + "/docs/new.txt"));
  EXPECT_FALSE(batch->requiresFullScan);
}

}  // namespace agent_file_event_monitor_refresh_test
}  // namespace kestrova
