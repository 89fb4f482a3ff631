#include <gtest/gtest.h>

#include "agent/runtime/AgentError.h"
#include "agent/runtime/RuntimeTestSupport.h"

namespace kestrova {
namespace {

// Monitors that only record which folders they were built for; start fails on request.
class RecordingMonitors final : public AgentFileEventMonitorFactory {
 public:
  struct Monitor final : AgentFileEventMonitor {
    Monitor(RecordingMonitors& recorder, std::vector<std::string> rootPaths)
        : owner(recorder), paths(std::move(rootPaths)) {}
    ~Monitor() override { ++owner.stopped; }
    void start() override {
      if (owner.failStart) throw AgentError::fileEventStreamStartFailed(paths);
    }
    RecordingMonitors& owner;
    std::vector<std::string> paths;
  };

  std::unique_ptr<AgentFileEventMonitor> make(const std::vector<std::string>& rootPaths, double,
                                              AgentWakeup&) override {
    built.push_back(rootPaths);
    return std::make_unique<Monitor>(*this, rootPaths);
  }

  std::vector<std::vector<std::string>> built;
  int stopped = 0;
  bool failStart = false;
};

TEST(AgentFileEventMonitorRefresh, RebuildsOnlyWhenTheExistingRootFoldersChange) {
  testing::TemporaryFolder home;
  for (const char* folder : {"b", "a"}) std::filesystem::create_directories(home / folder);
  const std::string a = (home / "a").string(), b = (home / "b").string(), gone = (home / "gone").string();
  RecordingMonitors monitors;
  AgentLogLimiter logger(60, [](const std::string&) {});
  AgentRuntimeEnvironment environment;
  environment.fileEventMonitors = &monitors;
  AgentRuntime runtime(AgentConfiguration::parse({"--state-dir", (home / "state").string()}, {home / "support", DeviceID("m")}),
                       logger, std::move(environment));

  runtime.refreshFileEventMonitor({b, gone, a});
  runtime.refreshFileEventMonitor({a, b});  // same existing folders: kept
  ASSERT_EQ(monitors.built, (std::vector<std::vector<std::string>>{{a, b}}));
  EXPECT_TRUE(runtime.fileEventStatus().enabled);
  EXPECT_EQ(runtime.fileEventStatus().watchedRoots, (std::vector<std::string>{a, b}));

  std::filesystem::remove(home / "b");
  monitors.failStart = true;
  runtime.refreshFileEventMonitor({a, b});
  EXPECT_EQ(monitors.built.back(), (std::vector<std::string>{a}));
  EXPECT_FALSE(runtime.fileEventStatus().enabled);
  EXPECT_EQ(runtime.fileEventStatus().lastError, "Failed to start FSEvents stream for roots: " + a);
  monitors.failStart = false;
  runtime.refreshFileEventMonitor({a, b});  // a failed start is retried on the next turn
  EXPECT_EQ(monitors.built.size(), 3u);
  EXPECT_TRUE(runtime.fileEventStatus().enabled);
  EXPECT_EQ(runtime.fileEventStatus().lastError, std::nullopt);

  std::filesystem::remove(home / "a");
  runtime.refreshFileEventMonitor({a, b});  // no folder left: no monitor and no error
  EXPECT_EQ(monitors.built.size(), 3u);
  EXPECT_FALSE(runtime.fileEventStatus().enabled);
  EXPECT_EQ(runtime.fileEventStatus().lastError, std::nullopt);
  EXPECT_EQ(monitors.stopped, 3);  // every monitor built was dropped again
}

TEST(AgentFileEventMonitorRefresh, DisabledFileEventsReportDisabled) {
  testing::TemporaryFolder home;
  std::filesystem::create_directories(home / "a");
  AgentLogLimiter logger(60, [](const std::string&) {});
  AgentRuntime runtime(AgentConfiguration::parse({"--disable-file-events"}, {home / "support", DeviceID("m")}), logger);
  runtime.refreshFileEventMonitor({(home / "a").string()});
  EXPECT_EQ(runtime.fileEventStatus(), (FileEventMonitorStatus{false, {}, 0, false, std::nullopt, "disabled", 0}));
}

}  // namespace
}  // namespace kestrova
