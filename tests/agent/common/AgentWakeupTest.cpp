/*
 * Drives the wakeup object with file events under a fake clock, so waits of many seconds can be
 * measured exactly. Recorded events gather in one pending batch until it is consumed, while the
 * running totals stay. Waits end by timeout, by an event, or once events have settled.
 */
#include <gtest/gtest.h>

#include "agent/common/AgentWakeup.h"

namespace kestrova {
namespace agent_wakeup_test {

using namespace std::chrono_literals;

// Numbers the paths so that they differ; equal ones would collapse in the batch's set.
std::vector<std::string> pathsOf(int count, std::string_view prefix) {
  std::vector<std::string> paths;
  for (int index = 0; index < count; ++index) paths.push_back(std::string(prefix) + std::to_string(index));
  return paths;
}

// The clock is declared first because the wakeup is constructed from it, and members are built in
// order of declaration.
struct WakeupFixture : ::testing::Test {
  FakeClock clock{FakeClock::Waits::advanceTheClock};
  AgentWakeup wakeup{clock};
};

TEST_F(WakeupFixture, PendingPathsOverflowIntoAFullScanBeyondTenThousand) {
  wakeup.recordFileEvents(pathsOf(10000, "/a/"), false);
  auto batch = wakeup.consumeFileEvents();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->paths.size(), 10000u);
  EXPECT_FALSE(batch->requiresFullScan);

  // 6000 and 5000 distinct paths make 11000, past the limit, which turns the batch into a full
  // scan and empties its path set.
  wakeup.recordFileEvents(pathsOf(6000, "/b/"), false);
  wakeup.recordFileEvents(pathsOf(5000, "/c/"), false);
  wakeup.recordFileEvents({"/d/late"}, false);  // dropped: a full scan is already asked for
  batch = wakeup.consumeFileEvents();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->requiresFullScan);
  EXPECT_TRUE(batch->paths.empty());
  EXPECT_EQ(wakeup.state().observedEventCount, 10000 + 6000 + 5000 + 1);
}

TEST_F(WakeupFixture, TakingClearsThePendingBatchButKeepsTheCounters) {
  wakeup.recordFileEvents({}, false);  // no paths still counts and still wakes
  wakeup.recordFileEvents({"/a/x", "/a/x"}, false);
  // The empty report counts as one event and the repeated path as two, though the batch keeps that
  // path once.
  EXPECT_EQ(wakeup.state().observedEventCount, 3);
  const auto batch = wakeup.consumeFileEvents();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->paths, (std::set<std::string>{"/a/x"}));
  EXPECT_FALSE(wakeup.consumeFileEvents());
  const AgentWakeup::State state = wakeup.state();
  EXPECT_FALSE(state.pendingFileEvent);
  EXPECT_EQ(state.pendingPathCount, 0);
  EXPECT_EQ(state.observedEventCount, 3);
  EXPECT_EQ(state.lastEventAt, clock.now());

  // A report that asks for a full scan leaves no paths in the batch, not even its own.
  wakeup.recordFileEvents({"/a/y"}, true);
  EXPECT_EQ(wakeup.consumeFileEvents(), (AgentFileEventBatch{{}, true}));
}

TEST_F(WakeupFixture, AnEventEndsTheHeartbeatWaitEarly) {
  const Date start = clock.now();
  wakeup.waitForEvent(15s);
  EXPECT_EQ(clock.now() - start, 15s);

  // Must be scheduled before the wait, which itself moves the clock on to the event.
  clock.at(clock.now() + 3s, [&] { wakeup.recordFileEvents({"/a"}, false); });
  const Date before = clock.now();
  wakeup.waitForEvent(15s);
  EXPECT_EQ(clock.now() - before, 3s);
}

TEST_F(WakeupFixture, QuietPeriodWaitsForTheDebounceOrTheCeiling) {
  // Nothing pending: no wait at all.
  Date before = clock.now();
  wakeup.waitForQuietPeriod(2s, 10s);
  EXPECT_EQ(clock.now(), before);

  // One event settles after the debounce.
  wakeup.recordFileEvents({"/a/one"}, false);
  wakeup.waitForEvent(15s);  // takes the event's signal, as the loop does
  before = clock.now();
  wakeup.waitForQuietPeriod(2s, 10s);
  EXPECT_EQ(clock.now() - before, 2s);
  wakeup.consumeFileEvents();

  // An event every second never settles; the ceiling ends the wait 10 s after the first one.
  const Date first = clock.now();
  wakeup.recordFileEvents({"/a/0"}, false);
  for (int second = 1; second <= 60; ++second) {
    clock.at(first + std::chrono::seconds(second), [this, second] {
      wakeup.recordFileEvents({"/a/" + std::to_string(second)}, false);
    });
  }
  // Each event comes 1 s after the last, inside the 2 s debounce, so the ceiling has to end the
  // wait. The batch then holds the events of seconds 0 to 10, the one at exactly 10 s included,
  // which makes 11.
  wakeup.waitForQuietPeriod(2s, 10s);
  EXPECT_EQ(clock.now() - first, 10s);
  EXPECT_EQ(wakeup.consumeFileEvents()->paths.size(), 11u);
}

}  // namespace agent_wakeup_test
}  // namespace kestrova
