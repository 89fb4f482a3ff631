/*
 * Checks two parts of sleep handling: the observer that listens to logind, and the tracker that
 * keeps the resulting power state. ObserverBench gives the observer a fake login manager, and
 * emitPrepareForSleep plays logind's signal, true before sleep and false after waking. The bench
 * notes for each event whether the delay lock was held while the handler ran. The tracker is
 * tested on its own, with its records made directly and all times passed in.
 */
#include <gtest/gtest.h>

#include "agent/monitors/AgentSystemPowerObserver.h"
#include "agent/monitors/FakeLoginManager.h"
#include "agent/runtime/AgentPowerStateTracker.h"
#include "platform/power/PowerError.h"

namespace kestrova {
namespace agent_power_test {

// An observer over a fake logind that the test keeps a pointer to.
struct ObserverBench {
  ObserverBench()
      : observer([this](AgentPowerEvent event) { onEvent(event); },
                 [this]() -> std::unique_ptr<LoginManager> {
                   ++connects;
                   if (refuseConnection) throw PowerError::unavailable("no system bus (No such file or directory)");
                   auto fake = std::make_unique<FakeLoginManager>();
                   manager = fake.get();
                   return fake;
                 }) {}

  void onEvent(AgentPowerEvent event) {
    events.push_back(event);
    // Sampled inside the handler because the observer may release the lock as soon as the handler
    // returns; a check made afterwards could not tell whether sleep was really held back.
    const auto* delay = manager->latest("sleep");
    delayHeldDuringHandler.push_back(delay != nullptr && delay->held());
  }

  int connects = 0;
  bool refuseConnection = false;
  FakeLoginManager* manager = nullptr;
  std::vector<AgentPowerEvent> events;
  std::vector<bool> delayHeldDuringHandler;
  // Declared last so that it is destroyed first, while the fields its callbacks write to still
  // exist.
  AgentSystemPowerObserver observer;
};

TEST(AgentSystemPowerObserver, DelaysSleepUntilTheHandlerHasRunAndTakesTheLockAgainOnWake) {
  ObserverBench bench;
  ASSERT_TRUE(bench.observer.start());
  ASSERT_TRUE(bench.observer.start());  // registered once
  EXPECT_EQ(bench.connects, 1);
  EXPECT_EQ(bench.manager->subscriptions, 1);
  ASSERT_EQ(bench.manager->inhibitions.size(), 1u);
  EXPECT_EQ(bench.manager->inhibitions[0].request,
            (FakeLoginManager::Request{"sleep", "Kestrova", AgentSystemPowerObserver::kDelayReason, "delay"}));

  bench.manager->emitPrepareForSleep(true);
  EXPECT_FALSE(bench.manager->latest("sleep")->held());  // released once the handler returned
  bench.manager->emitPrepareForSleep(false);
  EXPECT_TRUE(bench.manager->latest("sleep")->held());
  EXPECT_EQ(bench.manager->inhibitions.size(), 2u);
  EXPECT_EQ(bench.events, (std::vector<AgentPowerEvent>{AgentPowerEvent::willSleep, AgentPowerEvent::didWake}));
  // The first true means the lock was still held while willSleep was handled. The second means a
  // new lock was already taken before didWake was delivered, so a quick return to sleep is delayed
  // as well.
  EXPECT_EQ(bench.delayHeldDuringHandler, (std::vector<bool>{true, true}));

  bench.observer.stop();
  bench.observer.stop();
  EXPECT_FALSE(bench.manager->latest("sleep")->held());
  bench.manager->emitPrepareForSleep(true);  // unsubscribed: nothing arrives
  EXPECT_EQ(bench.events.size(), 2u);
}

TEST(AgentSystemPowerObserver, ReportsWhyItCouldNotRegister) {
  ObserverBench bench;
  bench.refuseConnection = true;
  EXPECT_FALSE(bench.observer.start());
  EXPECT_EQ(bench.observer.lastError(), "logind unavailable: no system bus (No such file or directory)");

  bench.refuseConnection = false;
  ASSERT_TRUE(bench.observer.start());  // a later start may succeed
  EXPECT_EQ(bench.observer.lastError(), std::nullopt);
  bench.observer.stop();

  // Set on the manager from the earlier connection, so this works only because a start after stop
  // uses that connection again; a new fake would accept the subscription.
  bench.manager->refuseSubscription = true;
  EXPECT_FALSE(bench.observer.start());
  EXPECT_EQ(bench.observer.lastError(), "logind AddMatch(PrepareForSleep) failed: Access denied");
  EXPECT_FALSE(bench.manager->latest("sleep")->held());  // no lock left behind without a handler
}

TEST(AgentSystemPowerObserver, ARefusedDelayLockStillDeliversEvents) {
  ObserverBench bench;
  ASSERT_TRUE(bench.observer.start());
  // The fake exists only after a first connection, so the observer is started and stopped once to
  // get a manager that can be told to refuse.
  bench.observer.stop();
  bench.manager->refuseInhibit = true;
  ASSERT_TRUE(bench.observer.start());
  // Losing the delay lock is not fatal: start still returns true and keeps the reason in
  // lastError, since late notice of sleep beats none.
  EXPECT_EQ(bench.observer.lastError(), "logind Inhibit(sleep) failed: Access denied");
  bench.manager->emitPrepareForSleep(true);
  EXPECT_EQ(bench.events, std::vector<AgentPowerEvent>{AgentPowerEvent::willSleep});
}

TEST(AgentPowerStateTracker, FollowsSleepWakeAndRecovery) {
  const Date start = dates::fromWholeSeconds(1000);
  AgentPowerStateTracker tracker(start);
  const AgentWakeRecoveryStatus recovery{"wake", dates::fromWholeSeconds(1300), true, false, std::nullopt, false,
                                         std::nullopt, 0, false};
  struct Step {
    const char* what;
    std::function<void()> apply;
    std::string state;
    std::int64_t wakeCount;
    std::optional<std::int64_t> lastSleepAt, lastWakeAt;
    bool hasRecovery;
  };
  // The steps share one tracker, so their order matters. A second sleep overwrites the time, 1100
  // becoming 1150. A recovery is stored in either state but ends only "waking"; while sleeping it
  // leaves the state alone. A wake without a sleep still counts.
  const Step steps[] = {
      {"start", [] {}, "awake", 0, std::nullopt, std::nullopt, false},
      {"sleep", [&] { tracker.recordSleep(dates::fromWholeSeconds(1100)); }, "sleeping", 0, 1100, std::nullopt, false},
      {"sleep again", [&] { tracker.recordSleep(dates::fromWholeSeconds(1150)); }, "sleeping", 0, 1150, std::nullopt, false},
      {"recovery while sleeping", [&] { tracker.recordRecovery(recovery); }, "sleeping", 0, 1150, std::nullopt, true},
      {"wake", [&] { tracker.recordWake(dates::fromWholeSeconds(1200)); }, "waking", 1, 1150, 1200, true},
      {"recovery while waking", [&] { tracker.recordRecovery(recovery); }, "awake", 1, 1150, 1200, true},
      {"wake without sleep", [&] { tracker.recordWake(dates::fromWholeSeconds(1400)); }, "waking", 2, 1150, 1400, true},
  };
  for (const auto& step : steps) {
    step.apply();
    const auto status = tracker.status(dates::fromWholeSeconds(1500), std::nullopt);
    EXPECT_EQ(status.state, step.state) << step.what;
    EXPECT_EQ(status.wakeCount, step.wakeCount) << step.what;
    EXPECT_EQ(status.lastSleepAt, step.lastSleepAt ? std::optional(dates::fromWholeSeconds(*step.lastSleepAt)) : std::nullopt)
        << step.what;
    EXPECT_EQ(status.lastWakeAt, step.lastWakeAt ? std::optional(dates::fromWholeSeconds(*step.lastWakeAt)) : std::nullopt)
        << step.what;
    EXPECT_EQ(status.lastRecovery.has_value(), step.hasRecovery) << step.what;
  }
}

TEST(AgentPowerStateTracker, UptimeCountsFromTheLastWakeOrTheStartAndNeverGoesNegative) {
  AgentPowerStateTracker tracker(dates::fromWholeSeconds(1000));
  // No wake yet, so the count runs from the start: 1090 - 1000 = 90.
  EXPECT_EQ(tracker.status(dates::fromWholeSeconds(1090), std::nullopt).uptimeSinceWake, 90);
  tracker.recordWake(dates::fromWholeSeconds(2000));
  EXPECT_EQ(tracker.status(dates::fromWholeSeconds(2005), std::nullopt).uptimeSinceWake, 5);
  // 1990 - 2000 would be -10; the result is held at 0.
  EXPECT_EQ(tracker.status(dates::fromWholeSeconds(1990), std::nullopt).uptimeSinceWake, 0);  // clock set back
}

}  // namespace agent_power_test
}  // namespace kestrova
