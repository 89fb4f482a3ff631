/*
 * Checks how a tick's inputs (time, last scan, force flag, file events, back-off, roots, disk
 * space) become a scan decision. The decision answers two separate questions, whether a scan is
 * wanted and whether it may run now, so a wanted scan can still be held back. Inputs take the file
 * events by address, so both tests keep the batch in a variable that outlives the call to make().
 */
#include <gtest/gtest.h>

#include "agent/runtime/AgentScanDecision.h"
#include "agent/runtime/RuntimeTestSupport.h"

namespace kestrova {
namespace agent_scan_decision_test {

using namespace std::chrono_literals;
using testing::batchOf;

TEST(AgentScanDecision, FollowsTheDecisionTable) {
  const Date now = *dates::parseISO8601("2026-01-05T10:00:00Z");
  enum Outcome { nothing, partial, full };
  struct Case {
    const char* name;
    std::optional<Date> lastScanAt;
    bool force;
    std::optional<AgentFileEventBatch> batch;
    std::optional<Date> backoffUntil;
    bool hasRoots;
    bool diskLow;
    Outcome outcome;
    bool allowed;
  };
  const Date recent = now - 60s;
  // With the last scan 60 s ago, the 3600 s interval is far from due, so the rows using recent
  // show the other inputs at work. Several rows sit on either side of a limit: 3599 s wants
  // nothing and 3600 s a full scan, 512 paths stay partial and 513 turn full, and a back-off that
  // ends exactly at now is over. Force gets past a back-off but not past a low disk.
  const Case cases[] = {
      {"first tick", std::nullopt, false, std::nullopt, std::nullopt, true, false, full, true},
      {"quiet tick", recent, false, std::nullopt, std::nullopt, true, false, nothing, false},
      {"interval passed", now - 3600s, false, std::nullopt, std::nullopt, true, false, full, true},
      {"just before interval", now - 3599s, false, std::nullopt, std::nullopt, true, false, nothing, false},
      {"forced", recent, true, std::nullopt, std::nullopt, true, false, full, true},
      {"512 paths", recent, false, batchOf(512), std::nullopt, true, false, partial, true},
      {"513 paths", recent, false, batchOf(513), std::nullopt, true, false, full, true},
      {"full-scan flag", recent, false, AgentFileEventBatch{{"/a"}, true}, std::nullopt, true, false, full, true},
      {"batch without paths", recent, false, AgentFileEventBatch{}, std::nullopt, true, false, nothing, false},
      {"no roots", std::nullopt, true, batchOf(3), std::nullopt, false, false, nothing, false},
      {"in back-off", recent, false, batchOf(3), now + 30s, true, false, partial, false},
      {"back-off over", recent, false, batchOf(3), now, true, false, partial, true},
      {"forced in back-off", recent, true, batchOf(3), now + 30s, true, false, full, true},
      {"disk low", recent, false, batchOf(3), std::nullopt, true, true, partial, false},
      {"forced, disk low", recent, true, std::nullopt, std::nullopt, true, true, full, false},
  };
  for (const auto& c : cases) {
    AgentScanDecision::Inputs inputs;
    inputs.now = now;
    inputs.lastScanAt = c.lastScanAt;
    inputs.forceScan = c.force;
    inputs.fileEvents = &c.batch;
    inputs.scanBackoffUntil = c.backoffUntil;
    inputs.hasRoots = c.hasRoots;
    inputs.diskLow = c.diskLow;
    const AgentScanDecision decision = AgentScanDecision::make(inputs);
    EXPECT_EQ(decision.wanted, c.outcome != nothing) << c.name;
    // When no scan is wanted, the full flag carries no meaning and is left unchecked.
    if (c.outcome != nothing) {
      EXPECT_EQ(decision.full, c.outcome == full) << c.name;
    }
    EXPECT_EQ(decision.allowed, c.allowed) << c.name;
    if (c.outcome == partial) {
      EXPECT_EQ(decision.changedPaths.size(), c.batch->paths.size()) << c.name;
    }
  }
}

// The order is by byte value, so upper case comes first: B (0x42), then a (0x61), then b (0x62).
TEST(AgentScanDecision, PartialScanPathsAreSorted) {
  std::optional<AgentFileEventBatch> batch = AgentFileEventBatch{{"/r/b", "/r/a/z", "/r/B"}, false};
  AgentScanDecision::Inputs inputs;
  inputs.now = *dates::parseISO8601("2026-01-05T10:00:00Z");
  // Left unset, this would count as a first tick and turn the scan full.
  inputs.lastScanAt = inputs.now;
  inputs.fileEvents = &batch;
  inputs.hasRoots = true;
  EXPECT_EQ(AgentScanDecision::make(inputs).changedPaths, (std::vector<std::string>{"/r/B", "/r/a/z", "/r/b"}));
}

}  // namespace agent_scan_decision_test
}  // namespace kestrova
