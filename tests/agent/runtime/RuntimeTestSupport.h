#pragma once

#include <fcntl.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/common/SerialQueue.h"
#include "agent/runtime/AgentLanService.h"
#include "agent/relay/AgentRelayService.h"
#include "agent/runtime/AgentRuntime.h"
#include "agent/runtime/AgentSnapshotService.h"
#include "platform/files/RootDirectories.h"
#include "support/TemporaryFolder.h"
#include "platform/time/Clock.h"

namespace kestrova::testing {

// A snapshot road that records what the tick asks of it.
class RecordingSnapshotService final : public AgentSnapshotService {
 public:
  struct Export {
    Date generatedAt;
    std::optional<std::vector<std::string>> changedPaths;  // absent: a full scan
  };

  std::optional<AgentSnapshotExport> exportProviderSnapshot(
      const std::vector<std::string>& roots, Date generatedAt,
      const std::optional<std::vector<std::string>>& changedPaths) override {
    exports.push_back(Export{generatedAt, changedPaths});
    if (duringExport) std::exchange(duringExport, nullptr)();
    if (failNextExports > 0) {
      --failNextExports;
      throw std::runtime_error("scanner broke");
    }
    AgentSnapshotExport result;
    result.summary = FolderScanSummary{generatedAt, roots, {}, 3, 1, 0, 42};
    result.status = ProviderSnapshotStatus{"/snapshot", generatedAt, 1, 4, 0, 0, 0};
    result.scan = AgentProviderScanStatus{changedPaths ? "partial" : "full", generatedAt, 5,
                                          changedPaths ? static_cast<std::int64_t>(changedPaths->size()) : 0, 1, true};
    result.snapshot = std::make_shared<const ProviderSnapshot>();
    return result;
  }
  std::optional<ProviderSnapshotStatus> currentProviderSnapshot() override { return std::nullopt; }
  std::optional<ProviderSnapshotSyncQueueStatus> readPreviousOperationQueue() override { return std::nullopt; }
  std::optional<ProviderSnapshotSyncQueueStatus> compactJournalIfNeeded(Date) override {
    ++compactions;
    return std::nullopt;
  }

  std::vector<Export> exports;
  std::function<void()> duringExport;  // runs once, inside the next export
  int failNextExports = 0;
  int compactions = 0;
};

// A serial queue the test drains by hand; delays are recorded, not waited for.
class ManualSerialQueue final : public SerialQueue {
 public:
  struct Item {
    std::chrono::microseconds delay;
    Work work;
  };

  void async(Work work) override { items.push_back({std::chrono::microseconds(0), std::move(work)}); }
  void asyncAfter(std::chrono::microseconds delay, Work work) override { items.push_back({delay, std::move(work)}); }
  bool isCurrent() const override { return false; }

  // Runs the queued items in order, and those they queue; the number run.
  int runAll() {
    int count = 0;
    while (!items.empty()) {
      Item next = std::move(items.front());
      items.pop_front();
      next.work();
      ++count;
    }
    return count;
  }

  std::deque<Item> items;
};

// The LAN side without a server: records what the runtime asks of it.
class RecordingLanService final : public AgentLanService {
 public:
  void start(bool) override {}
  std::optional<AgentLanAPIStatus> status() override { return std::nullopt; }
  void revalidateListenersIfNeeded(Date) override {}
  // Records how many of the roots the index could read as it is given them (through the folders
  // held for them), then runs afterPublish (once: it is cleared first).
  void publishRoots(const std::vector<std::string>& roots) override {
    int readable = 0;
    for (const auto& root : roots) {
      try {
        RootDirectories::shared().open(root, O_RDONLY | O_DIRECTORY);
        ++readable;
      } catch (const std::system_error&) {
      }
    }
    foldersWhenPublished.push_back(readable);
    if (const auto after = std::exchange(afterPublish, nullptr)) after();
  }
  void tickIndex() override {}
  void requestPortMappingMaintenance(std::string_view trigger, bool force) override {
    portMappings.push_back(std::string(trigger) + (force ? " forced" : ""));
  }
  std::optional<AgentListenerRevalidation> revalidateListeners(double probeTimeoutSeconds) override {
    probeTimeouts.push_back(probeTimeoutSeconds);
    if (duringProbe) duringProbe();
    return probe;
  }
  void handleIndexWake() override { ++indexWakes; }
  std::optional<AgentIndexStatus> indexStatus() override { return index; }
  std::optional<AgentIndexWork> indexWork() override { return work; }
  void releaseIndexHeapTop() override { ++indexHeapTopReleases; }
  void installSnapshotRefresh(SnapshotRefresh hook) override { refresh = std::move(hook); }

  std::optional<AgentListenerRevalidation> probe;  // nothing: no server runs
  std::optional<AgentIndexStatus> index;          // what the index reports; nothing: no index
  std::optional<AgentIndexWork> work;
  int indexHeapTopReleases = 0;
  std::vector<int> foldersWhenPublished;
  std::function<void()> afterPublish;
  std::function<void()> duringProbe;
  std::vector<double> probeTimeouts;
  std::vector<std::string> portMappings;
  int indexWakes = 0;
  SnapshotRefresh refresh;
};

class RecordingRelayService final : public AgentRelayService {
 public:
  void start() override {}
  void scheduleCredentialMaintenance() override {}
  std::optional<DirectRelayOriginBridgeStatus> bridgeStatus() override { return std::nullopt; }
  void reconnectBridge(std::string_view reason) override { reconnects.emplace_back(reason); }
  std::vector<std::string> reconnects;
};

// A runtime over a temporary home with a fake clock that its waits move, a fixed free-space figure and
// captured log lines.
class RuntimeHarness {
 public:
  explicit RuntimeHarness(std::vector<std::string> extraArguments = {}) : logger_(60, [this](const std::string& line) {
    logged.push_back(line);
  }) {
    std::filesystem::create_directories(root());
    arguments_ = {"--state-dir", state().string(), "--root", root().string(), "--roots-file", rootsFile().string()};
    arguments_.insert(arguments_.end(), extraArguments.begin(), extraArguments.end());
  }

  AgentRuntime& runtime() {
    if (!runtime_) {
      const auto configuration =
          AgentConfiguration::parse(arguments_, AgentConfiguration::Defaults{home.path() / "support", DeviceID("mac-test")});
      AgentRuntimeEnvironment environment;
      environment.clock = &clock;
      environment.processIdentifier = 4242;
      environment.freeBytesProvider = [this](const std::filesystem::path&) { return freeBytes; };
      environment.services.snapshots = snapshots;
      if (adjustEnvironment) adjustEnvironment(environment);
      runtime_ = std::make_unique<AgentRuntime>(configuration, logger_, std::move(environment));
    }
    return *runtime_;
  }

  // The runtime destroyed, as the process entry drops it after its loop (the next runtime() builds
  // another).
  void dropRuntime() { runtime_.reset(); }

  std::filesystem::path root() const { return home / "served"; }
  std::filesystem::path state() const { return home / "state"; }
  std::filesystem::path rootsFile() const { return home / "support" / "roots.json"; }
  std::string status() const { return readFile(state() / "status.json"); }
  std::string heartbeat() const { return readFile(state() / "heartbeat.jsonl"); }

  int loggedCount(std::string_view fragment) const {
    int count = 0;
    for (const auto& line : logged) count += line.find(fragment) != std::string::npos;
    return count;
  }

  TemporaryFolder home;
  // The runtime waits on the test's thread: each wait moves the clock, running what was set with at().
  FakeClock clock{*dates::parseISO8601("2026-01-05T08:00:00Z"), FakeClock::Waits::advanceTheClock};
  std::optional<std::int64_t> freeBytes = 50'000'000'000;
  std::shared_ptr<RecordingSnapshotService> snapshots = std::make_shared<RecordingSnapshotService>();
  std::vector<std::string> logged;
  // Runs on the environment just before the runtime is built.
  std::function<void(AgentRuntimeEnvironment&)> adjustEnvironment;

 private:
  std::vector<std::string> arguments_;
  AgentLogLimiter logger_;
  std::unique_ptr<AgentRuntime> runtime_;
};

inline AgentFileEventBatch batchOf(int count, std::string_view prefix = "/served/f") {
  AgentFileEventBatch batch;
  for (int index = 0; index < count; ++index) batch.paths.insert(std::string(prefix) + std::to_string(index));
  return batch;
}

}  // namespace kestrova::testing
