/*
 * Checks that idle sleep is blocked only while the feature is enabled and the machine runs on
 * mains power. ControllerBench scripts the power source and the time, and each reevaluation leads
 * the controller to acquire or release a FakeInhibitor, whose counters show what was asked of it.
 * Status and log lines are compared after each step, and steps build on the state left by earlier
 * ones. The last test swaps roles: it runs the logind-backed inhibitor itself against a fake login
 * manager.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <deque>

#include "agent/monitors/AgentInhibitorIdleSleepController.h"
#include "agent/monitors/FakeLoginManager.h"
#include "agent/common/AgentLogLimiter.h"
#include "platform/power/PowerError.h"

namespace kestrova {
namespace agent_idle_sleep_test {

using namespace std::chrono_literals;

// Follows the contract the controller relies on: acquire returns nothing on success and the error
// text on failure.
class FakeInhibitor final : public AgentIdleInhibitor {
 public:
  std::optional<std::string> acquire(const std::string& reason) override {
    reasons.push_back(reason);
    // Each queued text fails one acquisition, in order; once the queue is empty, acquisitions
    // succeed. The reason is recorded either way, so reasons counts attempts, not successes.
    if (!failures.empty()) {
      auto failure = failures.front();
      failures.pop_front();
      return failure;
    }
    held = true;
    return std::nullopt;
  }
  void release() override {
    // Counted even when nothing is held, so a needless release would show up in the tests.
    ++releases;
    held = false;
  }

  std::deque<std::string> failures;  // texts of the next acquisitions to fail
  std::vector<std::string> reasons;
  int releases = 0;
  bool held = false;
};

// A controller over a fake inhibitor and a scripted power source, logging into `lines`.
struct ControllerBench {
  explicit ControllerBench(bool enabled, AgentInhibitorIdleSleepController::NotificationStarter starter = {}) {
    auto fake = std::make_unique<FakeInhibitor>();
    // The raw pointer is taken before the move, because the controller receives the fake and
    // `fake` is empty afterwards. It is for looking only and must not be used once the controller
    // is gone.
    inhibitor = fake.get();
    controller = std::make_unique<AgentInhibitorIdleSleepController>(
        enabled, [this] { ++sourceReads; return source; }, std::move(fake), logger, std::move(starter));
  }
  AgentIdleSleepStatus at(std::int64_t second, AgentPowerSource next) {
    // The source is set first because the controller reads it through the callback during
    // reevaluate.
    source = next;
    return controller->reevaluate(dates::fromWholeSeconds(second));
  }

  std::vector<std::string> lines;
  // Cuts each line after its first ": ", which drops the logger's prefix. A later one, as in
  // "(power source: battery)", is kept. The code counts on that prefix being there.
  AgentLogLimiter logger{60, [this](const std::string& line) { lines.push_back(line.substr(line.find(": ") + 2)); }};
  AgentPowerSource source = AgentPowerSource::unknown;
  int sourceReads = 0;
  FakeInhibitor* inhibitor = nullptr;
  std::unique_ptr<AgentInhibitorIdleSleepController> controller;
};

TEST(AgentIdleSleepController, DisabledNeverAsksTheSourceNorHoldsAnything) {
  bool notificationsStarted = false;
  ControllerBench bench(false, [&](std::function<void()>) {
    notificationsStarted = true;
    return std::shared_ptr<void>();
  });
  bench.controller->startMonitoringPowerSource();
  // The source says ac, yet the status still reads "unknown": a disabled controller does not even
  // look.
  EXPECT_EQ(bench.at(1, AgentPowerSource::ac), (AgentIdleSleepStatus{false, false, "unknown", std::nullopt, std::nullopt}));
  EXPECT_EQ(bench.sourceReads, 0);
  EXPECT_TRUE(bench.inhibitor->reasons.empty());
  EXPECT_FALSE(notificationsStarted);
}

TEST(AgentIdleSleepController, HoldsTheInhibitorOnlyOnMainsPower) {
  ControllerBench bench(true);
  EXPECT_EQ(bench.at(10, AgentPowerSource::ac),
            (AgentIdleSleepStatus{true, true, "ac", dates::fromWholeSeconds(10), std::nullopt}));
  EXPECT_EQ(bench.inhibitor->reasons, std::vector<std::string>{"Kestrova agent keeps serving files while on AC power"});
  bench.at(20, AgentPowerSource::ac);  // already held: no second acquisition, no line
  EXPECT_EQ(bench.inhibitor->reasons.size(), 1u);

  EXPECT_EQ(bench.at(30, AgentPowerSource::battery),
            (AgentIdleSleepStatus{true, false, "battery", dates::fromWholeSeconds(30), std::nullopt}));
  bench.at(40, AgentPowerSource::battery);
  EXPECT_EQ(bench.inhibitor->releases, 1);
  bench.at(100, AgentPowerSource::ac);
  EXPECT_EQ(bench.at(200, AgentPowerSource::ups).prevented, false);
  bench.at(300, AgentPowerSource::ac);
  EXPECT_EQ(bench.at(400, AgentPowerSource::unknown).powerSource, "unknown");
  // The limiter drops repeats within 60 seconds, so the steps are spaced out: acquisitions at 10,
  // 100 and 300, releases at 30, 200 and 400. Moving them closer together could lose expected
  // lines.
  EXPECT_EQ(bench.lines, (std::vector<std::string>{
                             "idle sleep prevention acquired (AC power)",
                             "idle sleep prevention released (power source: battery)",
                             "idle sleep prevention acquired (AC power)",
                             "idle sleep prevention released (power source: ups)",
                             "idle sleep prevention acquired (AC power)",
                             "idle sleep prevention released (power source: unknown)",
                         }));
  EXPECT_EQ(bench.controller->status().lastChangeAt, dates::fromWholeSeconds(400));
}

TEST(AgentIdleSleepController, AFailedAcquisitionKeepsItsTextUntilASuccess) {
  ControllerBench bench(true);
  bench.inhibitor->failures = {"logind unavailable: no system bus (No such file or directory)"};
  // A failed attempt is not a change, so lastChangeAt stays empty and no line is logged; the
  // failure shows only in lastError.
  EXPECT_EQ(bench.at(10, AgentPowerSource::ac),
            (AgentIdleSleepStatus{true, false, "ac", std::nullopt,
                                  "logind unavailable: no system bus (No such file or directory)"}));
  EXPECT_TRUE(bench.lines.empty());
  // Not on mains: nothing to release, and the error stays.
  EXPECT_EQ(bench.at(20, AgentPowerSource::battery).lastError,
            "logind unavailable: no system bus (No such file or directory)");
  // Back on mains the acquisition is tried again, and its success clears the text.
  EXPECT_EQ(bench.at(30, AgentPowerSource::ac),
            (AgentIdleSleepStatus{true, true, "ac", dates::fromWholeSeconds(30), std::nullopt}));
  EXPECT_EQ(bench.lines, std::vector<std::string>{"idle sleep prevention acquired (AC power)"});
}

TEST(AgentIdleSleepController, APowerSourceNotificationReevaluatesAndStartsOnce) {
  std::function<void()> notify;
  int starts = 0;
  ControllerBench bench(true, [&](std::function<void()> changed) {
    ++starts;
    notify = std::move(changed);
    // The value is meaningless; what matters is a non-null token, which tells the controller that
    // notifications are running.
    return std::make_shared<int>(0);
  });
  bench.controller->startMonitoringPowerSource();
  bench.controller->startMonitoringPowerSource();
  ASSERT_EQ(starts, 1);
  // Changing the source alone does nothing. The callback must make the controller read it again,
  // and do so before returning, since the status is checked straight after.
  bench.source = AgentPowerSource::ac;
  notify();
  EXPECT_TRUE(bench.controller->status().prevented);
}

TEST(AgentIdleInhibitor, TheLogindInhibitorHoldsAnIdleBlockLockUntilReleased) {
  int connects = 0;
  FakeLoginManager* manager = nullptr;
  auto inhibitor = AgentIdleInhibitor::logindIdleInhibitor([&]() -> std::unique_ptr<LoginManager> {
    // Only the first connection fails. The exception must not escape acquire; it comes back as
    // text with "logind unavailable: " in front.
    if (++connects == 1) throw PowerError::unavailable("no system bus (No such file or directory)");
    auto fake = std::make_unique<FakeLoginManager>();
    manager = fake.get();
    return fake;
  });
  EXPECT_EQ(inhibitor->acquire("why"), "logind unavailable: no system bus (No such file or directory)");
  EXPECT_EQ(inhibitor->acquire("why"), std::nullopt);  // asked again, and this time logind answers
  EXPECT_EQ(inhibitor->acquire("why"), std::nullopt);  // held: no second lock
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(manager->inhibitions.size(), 1u);
  EXPECT_EQ(manager->inhibitions[0].request, (FakeLoginManager::Request{"idle", "Kestrova", "why", "block"}));
  EXPECT_TRUE(manager->inhibitions[0].held());
  inhibitor->release();
  // Reads through `manager`, which belongs to the connection handed to the inhibitor, so releasing
  // the lock must leave that connection alive.
  EXPECT_FALSE(manager->inhibitions[0].held());
}

}  // namespace agent_idle_sleep_test
}  // namespace kestrova
