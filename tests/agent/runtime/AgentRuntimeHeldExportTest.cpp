// A snapshot export whose scan waits on a disk that does not answer holds its own thread only: the
// ticks meanwhile write the status and the heartbeat with the last finished scan's results, the
// file events of that time wait for the next scan, the export's results are taken in once it ends,
// and the runtime goes away without waiting for it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/runtime/RuntimeTestSupport.h"
#include "platform/files/ServedDiskCalls.h"
#include "support/Eventually.h"

namespace kestrova {
namespace agent_runtime_held_export_test {

using namespace std::chrono_literals;
using testing::batchOf;
using testing::RuntimeHarness;

// Far above anything the runtime needs; only an export joined by the tick waits this long.
constexpr auto heldAtMost = 20s;

// The next export held inside the scan until let go (or heldAtMost has passed).
class HeldExport {
 public:
  explicit HeldExport(testing::RecordingSnapshotService& snapshots) : state_(std::make_shared<State>()) {
    snapshots.duringExport = [state = state_] {
      std::unique_lock guard(state->lock);
      state->entered = true;
      state->changed.wait_for(guard, heldAtMost, [&] { return state->released; });
      state->ended = true;
    };
  }
  ~HeldExport() { letGo(); }

  void letGo() {
    std::lock_guard guard(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
  }
  bool entered() const {
    std::lock_guard guard(state_->lock);
    return state_->entered;
  }
  // Whether the held call came back: let go, or past heldAtMost.
  bool ended() const {
    std::lock_guard guard(state_->lock);
    return state_->ended;
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

TEST(AgentRuntimeHeldExport, TicksGoOnWhileTheExportWaitsAndTakeItsResultsInOnceItEnds) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  const Date start = harness.clock.now();
  HeldExport held(*harness.snapshots);

  runtime.tick(false, std::nullopt, false);  // the first tick's full scan, held
  ASSERT_TRUE(held.entered());
  EXPECT_FALSE(held.ended()) << "the tick waited for its export";
  EXPECT_TRUE(runtime.snapshotExportUnderWay());
  AgentStatus status = AgentStatus::decode(harness.status());
  EXPECT_EQ(status.lastHeartbeatAt, start);
  EXPECT_EQ(status.lastScan, FolderScanSummary::empty());  // none has finished yet
  EXPECT_FALSE(runtime.lastScanAt());

  // Ticks meanwhile beat and keep what came, starting no other export.
  harness.clock.advance(1s);
  runtime.tick(false, batchOf(3), false);
  harness.clock.advance(1s);
  runtime.tick(false, batchOf(2, "/served/g"), false);
  EXPECT_FALSE(held.ended());
  EXPECT_EQ(AgentStatus::decode(harness.status()).lastHeartbeatAt, harness.clock.now());
  EXPECT_NE(harness.heartbeat().find(harness.status()), std::string::npos);
  EXPECT_EQ(runtime.wakeup().consumeFileEvents(), std::nullopt);  // not handed back to spin the loop

  held.letGo();
  ASSERT_TRUE(testing::eventually([&] { return !runtime.snapshotExportUnderWay(); }));
  harness.clock.advance(1s);
  runtime.tick(false, std::nullopt, false);  // takes the ended export in as if it had run it
  ASSERT_EQ(harness.snapshots->exports.size(), 1u);
  EXPECT_EQ(runtime.lastScanAt(), start);
  status = AgentStatus::decode(harness.status());
  EXPECT_EQ(status.lastScan.scannedAt, start);
  ASSERT_TRUE(status.lastProviderScan);
  EXPECT_EQ(status.lastProviderScan->kind, "full");
  EXPECT_EQ(status.providerSnapshot->itemCount, 4);

  // What came while it ran is scanned next.
  const auto waiting = runtime.wakeup().consumeFileEvents();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->paths.size(), 5u);
  EXPECT_FALSE(waiting->requiresFullScan);
  runtime.tick(false, waiting, false);
  ASSERT_EQ(harness.snapshots->exports.size(), 2u);
  ASSERT_TRUE(harness.snapshots->exports[1].changedPaths);
  EXPECT_EQ(harness.snapshots->exports[1].changedPaths->size(), 5u);
}

TEST(AgentRuntimeHeldExport, AFailedExportThatEndedLateIsBackedOffAndItsPathsKept) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  runtime.tick(false, std::nullopt, false);
  ASSERT_EQ(harness.snapshots->exports.size(), 1u);

  HeldExport held(*harness.snapshots);
  harness.snapshots->failNextExports = 1;
  harness.clock.advance(1s);
  runtime.tick(false, batchOf(3), false);
  ASSERT_TRUE(held.entered());
  EXPECT_FALSE(held.ended()) << "the tick waited for its export";
  held.letGo();
  ASSERT_TRUE(testing::eventually([&] { return !runtime.snapshotExportUnderWay(); }));
  runtime.tick(false, std::nullopt, false);
  EXPECT_EQ(harness.loggedCount("snapshot scan failed: scanner broke"), 1);
  const auto handedBack = runtime.wakeup().consumeFileEvents();
  ASSERT_TRUE(handedBack);
  EXPECT_EQ(handedBack->paths.size(), 3u);
  runtime.tick(false, handedBack, false);  // within the back-off
  EXPECT_EQ(harness.snapshots->exports.size(), 2u);
}

TEST(AgentRuntimeHeldExport, TheRuntimeGoesWithoutWaitingForAHeldExport) {
  RuntimeHarness harness;
  HeldExport held(*harness.snapshots);
  harness.runtime().tick(false, std::nullopt, false);
  ASSERT_TRUE(held.entered());
  harness.dropRuntime();
  EXPECT_FALSE(held.ended()) << "the runtime's end waited for the export";
  // The export ends alone, with nothing of the runtime left to report to.
  held.letGo();
  EXPECT_TRUE(testing::eventually([&] { return harness.snapshots.use_count() == 1; }));
}

// A served root with a call on its disk that has not returned is told in the status as unavailable,
// its access entry saying why, and logged once as it stops answering and once as it answers again;
// the status then says what it said before.
TEST(AgentRuntimeHeldExport, ARootWhoseDiskDoesNotAnswerIsToldSoUntilItAnswers) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  runtime.tick(false, std::nullopt, false);
  const std::string root = AgentStatus::decode(harness.status()).selectedRoots.at(0);
  const FolderScanSummary answering = AgentStatus::decode(harness.status()).lastScan;
  ASSERT_EQ(answering.availableRoots, std::vector<std::string>{root});

  auto call = std::make_unique<ServedDiskCalls::Mark>(ServedDiskCalls::shared(), root);
  ASSERT_TRUE(testing::eventually([&] { return !ServedDiskCalls::shared().answering(root); }));
  for (int tick = 0; tick < 2; ++tick) {
    harness.clock.advance(1s);
    runtime.tick(false, std::nullopt, false);
    const AgentStatus status = AgentStatus::decode(harness.status());
    EXPECT_TRUE(status.lastScan.availableRoots.empty()) << tick;
    EXPECT_EQ(status.lastScan.unavailableRoots, std::vector<std::string>{root}) << tick;
  }
  EXPECT_EQ(harness.loggedCount("served folder " + root + " is not answering"), 1);

  call.reset();
  harness.clock.advance(1s);
  runtime.tick(false, std::nullopt, false);
  EXPECT_EQ(AgentStatus::decode(harness.status()).lastScan, answering);
  EXPECT_EQ(harness.loggedCount("served folder " + root + " answers again"), 1);
}

}  // namespace agent_runtime_held_export_test
}  // namespace kestrova
