/*
 * Drives the agent runtime through sleep, wake, network path changes and power source changes,
 * without a real logind, network or queue thread. Events enter through the fake login manager,
 * pushPath or a direct handlePowerEvent call; the recovery they queue runs only when a test calls
 * runAll on the manual queue. That split lets a test look at the state between the event and its
 * recovery. Results are read back from the recording LAN and relay services, the power state, the
 * pending file events, the log and the files in the state folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/monitors/AgentInhibitorIdleSleepController.h"
#include "agent/monitors/FakeLoginManager.h"
#include "agent/runtime/AgentProviderSnapshotService.h"
#include "agent/runtime/RuntimeTestSupport.h"
#include "platform/json/Json.h"

namespace kestrova::testing {
namespace agent_system_events_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A harness whose system events come from fakes: logind in memory, path updates pushed by the
// test, recovery work drained by hand, and recording LAN and relay services.
struct SystemEvents {
  // The hook captures this, so the object has to stay where it was built. It must also be in place
  // before the first runtime() call, which is why it is set in the constructor.
  explicit SystemEvents(std::vector<std::string> arguments = {}) : harness(std::move(arguments)) {
    harness.adjustEnvironment = [this](AgentRuntimeEnvironment& environment) {
      // Ownership goes to the caller of the factory; the raw pointer kept here lets the test emit
      // signals, and stays null until the factory has been called.
      environment.loginManager = [this] {
        auto manager = std::make_unique<FakeLoginManager>();
        loginManager = manager.get();
        return manager;
      };
      // Keeps the runtime's callback so that a test reports a path by calling pushPath, on its own
      // thread and at a moment it chooses.
      environment.networkPathMonitor = [this](std::function<void(const NetworkPath&)> update) {
        pushPath = std::move(update);
        return std::make_shared<int>(0);
      };
      // The environment owns the queue, and the raw pointer remains for inspecting and running its
      // items.
      auto queue = std::make_unique<ManualSerialQueue>();
      recoveryQueue = queue.get();
      environment.recoveryQueue = std::move(queue);
      environment.services.lan = lan;
      environment.services.relay = relay;
    };
  }

  AgentRuntime& runtime() { return harness.runtime(); }

  // Paths built here differ in nothing but the interface name, and the type is wired Ethernet
  // whatever the name says: wlan0 gives "satisfied|wlan0:wiredEthernet|v4=true|v6=false" in the
  // log.
  static NetworkPath pathOn(std::string interfaceName) {
    NetworkPath path;
    path.status = NetworkPathStatus::satisfied;
    path.interfaces = {{std::move(interfaceName), NetworkInterfaceType::wiredEthernet}};
    path.supportsIPv4 = true;
    return path;
  }

  RuntimeHarness harness;
  // Shared with the runtime's environment, so a test can script the LAN service before an event
  // and read both recordings after it.
  std::shared_ptr<RecordingLanService> lan = std::make_shared<RecordingLanService>();
  std::shared_ptr<RecordingRelayService> relay = std::make_shared<RecordingRelayService>();
  FakeLoginManager* loginManager = nullptr;
  std::function<void(const NetworkPath&)> pushPath;
  ManualSerialQueue* recoveryQueue = nullptr;
};

// Decodes the file itself rather than asking the runtime, which proves that the state reached the
// disk.
AgentPowerStatus powerStateFile(const RuntimeHarness& harness) {
  return Json::decode<AgentPowerStatus>(readFile(harness.state() / "power-state.json"), JsonFormat{});
}

TEST(AgentSystemEvents, SleepRecordsThePowerStateUnlessTheDiskIsLow) {
  SystemEvents events;
  events.runtime().prepareStateDirectory();
  events.runtime().startSystemObservers();
  ASSERT_NE(events.loginManager, nullptr);
  ASSERT_NE(events.loginManager->latest("sleep"), nullptr);

  // The fake clock moves only when advanced, so the recorded time can be compared for exact
  // equality.
  const Date sleptAt = events.harness.clock.now();
  events.loginManager->emitPrepareForSleep(true);
  // The handler has returned, so the file is there, and only then is the delay lock let go.
  const AgentPowerStatus recorded = powerStateFile(events.harness);
  EXPECT_EQ(recorded.state, "sleeping");
  EXPECT_EQ(recorded.lastSleepAt, sleptAt);
  ASSERT_TRUE(recorded.idleSleep.has_value());
  EXPECT_FALSE(events.loginManager->latest("sleep")->held());
  EXPECT_EQ(events.harness.loggedCount("power: system will sleep"), 1);

  // Low disk: the sleep is recorded in memory only; the file keeps its previous content.
  const std::string before = readFile(events.harness.state() / "power-state.json");
  events.harness.freeBytes = 1000;
  // The later time tells the two sleeps apart: a write would change lastSleepAt in the file, while
  // the in-memory status has to show the new value.
  events.harness.clock.advance(5min);
  events.runtime().handlePowerEvent(AgentPowerEvent::willSleep, events.harness.clock.now(), false);
  EXPECT_EQ(readFile(events.harness.state() / "power-state.json"), before);
  EXPECT_EQ(events.runtime().powerState().status(events.harness.clock.now(), std::nullopt).lastSleepAt,
            events.harness.clock.now());
}

TEST(AgentSystemEvents, WakeQueuesTheRecoveryThenReconnectsTheRelay) {
  SystemEvents events;
  // The four flags reappear in the same order in the recovery status below, and the two messages
  // come out joined by "; ".
  events.lan->probe = AgentListenerRevalidation{false, true, true, false, {"http: address in use", "retry failed"}};
  events.runtime().startSystemObservers();
  events.loginManager->emitPrepareForSleep(true);
  events.harness.clock.advance(1h);
  events.loginManager->emitPrepareForSleep(false);

  // The observer's thread only records and queues.
  EXPECT_EQ(events.lan->indexWakes, 1);
  // No probe has been made yet: it belongs to the queued recovery, and the state stays "waking"
  // until that has run.
  EXPECT_TRUE(events.lan->probeTimeouts.empty());
  EXPECT_EQ(events.runtime().powerState().status(events.harness.clock.now(), std::nullopt).state, "waking");
  EXPECT_EQ(events.harness.loggedCount("power: system did wake"), 1);

  // The single queued item does the whole recovery: it probes the listeners, reconnects the relay
  // and moves the state to "awake".
  EXPECT_EQ(events.recoveryQueue->runAll(), 1);
  EXPECT_EQ(events.lan->probeTimeouts, std::vector<double>{1});
  EXPECT_EQ(events.relay->reconnects, std::vector<std::string>{"wake"});
  const AgentPowerStatus power = events.runtime().powerState().status(events.harness.clock.now(), std::nullopt);
  EXPECT_EQ(power.state, "awake");
  ASSERT_TRUE(power.lastRecovery.has_value());
  // The last two values are the catch-up: no paths and no full scan, since no tick has made a root
  // active.
  EXPECT_EQ(*power.lastRecovery, (AgentWakeRecoveryStatus{"wake", events.harness.clock.now(), false, true, true, false,
                                                          "http: address in use; retry failed", 0, false}));
  EXPECT_EQ(events.harness.loggedCount(
                "wake: listeners http rebound=true https rebound=false error=http: address in use; retry failed"),
            1);
}

TEST(AgentSystemEvents, WakeWithoutAServerHasNothingToRebindAndLogsNothing) {
  SystemEvents events;
  // Called directly, with no observers started and no queue drained, so the recovery's status
  // comes back from the call itself.
  const auto status = events.runtime().handlePowerEvent(AgentPowerEvent::didWake, events.harness.clock.now(), true);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->httpListenerHealthy);
  // An absent HTTPS listener is reported as no value, which differs from an unhealthy one.
  EXPECT_EQ(status->httpsListenerHealthy, std::nullopt);
  EXPECT_EQ(status->listenerError, std::nullopt);
  // No roots are active before the first tick: no catch-up.
  EXPECT_EQ(status->catchUpChangedPathCount, 0);
  EXPECT_FALSE(status->catchUpFullScanRequested);
  EXPECT_FALSE(events.runtime().wakeup().state().pendingFileEvent);
  EXPECT_EQ(events.harness.loggedCount("listeners http rebound"), 0);
}

// The threshold decides how the catch-up is handed over. At 512 the changed paths are queued by
// name and counted; at 1 the list gives way to a full-scan request and the reported count is 0.
TEST(AgentSystemEvents, WakeCatchesUpOnWhatChangedDuringSleep) {
  struct Case {
    const char* threshold;
    bool fullScan;
  };
  for (const Case c : {Case{"512", false}, Case{"1", true}}) {
    // Declared before the snapshot service and the harness, so it is destroyed after both.
    AgentLogLimiter quiet(60, [](const std::string&) {});
    SystemEvents events({"--file-event-full-scan-threshold", c.threshold});
    const fs::path root = events.harness.root();
    fs::create_directories(root / "docs");
    std::ofstream(root / "docs/a.txt") << "a";
    // Uses the harness's own state folder and clock, so snapshots and sleep times refer to the
    // same data and the same time.
    auto snapshots = std::make_shared<AgentProviderSnapshotService>(
        AgentConfiguration::parse({"--state-dir", events.harness.state().string()},
                                  {events.harness.home / "support", DeviceID("mac-test")}),
        quiet, events.harness.clock);
    // Assigning replaces the hook set by SystemEvents, so the old one is copied into inner first
    // and called from the new one; without that call the fakes would not be installed.
    events.harness.adjustEnvironment = [inner = events.harness.adjustEnvironment, snapshots](
                                           AgentRuntimeEnvironment& environment) {
      inner(environment);
      environment.services.snapshots = snapshots;
    };
    events.runtime().tick(false, std::nullopt, false);  // the roots become active, the snapshot is written
    // Discards whatever the tick left pending, so that the batch consumed after the wake holds
    // only the catch-up.
    events.runtime().wakeup().consumeFileEvents();

    // Every file of the tree is newer than the fake clock's sleep time.
    events.runtime().handlePowerEvent(AgentPowerEvent::willSleep, events.harness.clock.now(), false);
    events.harness.clock.advance(1h);
    const auto status = events.runtime().handlePowerEvent(AgentPowerEvent::didWake, events.harness.clock.now(), true);
    ASSERT_TRUE(status.has_value());
    const auto pending = events.runtime().wakeup().consumeFileEvents();
    ASSERT_TRUE(pending.has_value()) << c.threshold;
    EXPECT_EQ(status->catchUpFullScanRequested, c.fullScan) << c.threshold;
    EXPECT_EQ(pending->requiresFullScan, c.fullScan) << c.threshold;
    if (c.fullScan) {
      EXPECT_EQ(status->catchUpChangedPathCount, 0);
    } else {
      EXPECT_TRUE(pending->paths.contains((root / "docs/a.txt").string()));
      // The status must report exactly what was queued, so the count is compared with the batch
      // instead of a fixed number.
      EXPECT_EQ(status->catchUpChangedPathCount, static_cast<std::int64_t>(pending->paths.size()));
    }
  }
}

TEST(AgentSystemEvents, PathChangesWithinTheRecheckDelayRecoverOnce) {
  SystemEvents events;
  events.runtime().startSystemObservers();
  ASSERT_TRUE(events.pushPath);
  events.pushPath(SystemEvents::pathOn("eth0"));  // the first report only sets the baseline
  EXPECT_TRUE(events.recoveryQueue->items.empty());

  events.pushPath(SystemEvents::pathOn("wlan0"));
  events.pushPath(SystemEvents::pathOn("eth1"));
  // Back on the baseline interface, yet the recheck already queued stays.
  events.pushPath(SystemEvents::pathOn("eth0"));
  ASSERT_EQ(events.recoveryQueue->items.size(), 1u);
  EXPECT_EQ(events.recoveryQueue->items.front().delay, 2s);
  EXPECT_EQ(events.harness.loggedCount("network path changed: satisfied|wlan0:wiredEthernet|v4=true|v6=false"), 1);
  // The shorter text matches a line for any path, so a count of 1 shows that only the first change
  // of the burst, to wlan0, was logged.
  EXPECT_EQ(events.harness.loggedCount("network path changed: "), 1);

  EXPECT_EQ(events.recoveryQueue->runAll(), 1);
  EXPECT_EQ(events.lan->probeTimeouts.size(), 1u);
  EXPECT_EQ(events.lan->portMappings, std::vector<std::string>{"network-change forced"});
  EXPECT_EQ(events.relay->reconnects, std::vector<std::string>{"network-change"});
  const auto power = events.runtime().powerState().status(events.harness.clock.now(), std::nullopt);
  EXPECT_EQ(power.state, "awake");
  ASSERT_TRUE(power.lastRecovery.has_value());
  EXPECT_EQ(power.lastRecovery->trigger, "network-change");
  EXPECT_FALSE(events.runtime().wakeup().state().pendingFileEvent);  // no catch-up on a path change

  // A change while a recheck runs schedules one of its own.
  events.lan->duringProbe = [&] {
    events.lan->duringProbe = nullptr;
    events.pushPath(SystemEvents::pathOn("wlan1"));
  };
  events.pushPath(SystemEvents::pathOn("eth2"));
  // The first item is eth2's recheck, and the second was queued by the wlan1 change reported
  // during its probe. With the probe from the burst that makes three.
  EXPECT_EQ(events.recoveryQueue->runAll(), 2);
  EXPECT_EQ(events.lan->probeTimeouts.size(), 3u);
}

TEST(AgentSystemEvents, MissingFacilitiesSwitchOffOnlyTheirFeature) {
  RuntimeHarness harness;  // no sleep/wake and no path source
  harness.runtime().startSystemObservers();
  // Starting the observers again must not repeat the notices, so each is still counted once below.
  harness.runtime().startSystemObservers();
  EXPECT_EQ(harness.loggedCount("logind sleep/wake notifications unavailable; sleep/wake handling disabled"), 1);
  EXPECT_EQ(harness.loggedCount("network path unavailable: "), 1);
  harness.runtime().tick(false, std::nullopt, false);
  EXPECT_NE(harness.status().find(R"("state" : "awake")"), std::string::npos);
}

// An inhibitor that only counts.
class CountingInhibitor final : public AgentIdleInhibitor {
 public:
  explicit CountingInhibitor(int& held) : held_(held) {}
  std::optional<std::string> acquire(const std::string&) override {
    // Set rather than incremented, so the value tells whether the inhibitor is held, however often
    // it is acquired.
    held_ = 1;
    return std::nullopt;
  }
  void release() override { held_ = 0; }

 private:
  int& held_;
};

TEST(AgentSystemEvents, EveryTickReevaluatesIdleSleepAgainstThePowerSource) {
  RuntimeHarness harness({"--prevent-idle-sleep"});
  AgentPowerSource source = AgentPowerSource::ac;
  int held = 0;
  AgentLogLimiter quiet(60, [](const std::string&) {});
  harness.adjustEnvironment = [&](AgentRuntimeEnvironment& environment) {
    // The power source is read through a callback and the notification starter is left empty, so
    // the switch to battery is picked up by the next tick.
    environment.idleSleepController = std::make_unique<AgentInhibitorIdleSleepController>(
        true, [&] { return source; }, std::make_unique<CountingInhibitor>(held), quiet,
        AgentInhibitorIdleSleepController::NotificationStarter{}, harness.clock);
  };
  harness.runtime().tick(false, std::nullopt, false);
  EXPECT_EQ(held, 1);
  EXPECT_NE(harness.status().find(R"("prevented" : true)"), std::string::npos);

  source = AgentPowerSource::battery;
  harness.clock.advance(15s);
  harness.runtime().tick(false, std::nullopt, false);
  // On battery the inhibitor is let go even though --prevent-idle-sleep is still set.
  EXPECT_EQ(held, 0);
  EXPECT_NE(harness.status().find(R"("powerSource" : "battery")"), std::string::npos);
}

}  // namespace agent_system_events_test
}  // namespace kestrova::testing
