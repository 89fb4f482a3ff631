/*
 * Checks when a disk counts as low, when it recovers, what gets logged and when a measurement is
 * reused. DiskFixture hands the monitor whatever `free` holds and counts the measurements. A test
 * sets `free`, calls refresh or current with a date of its own, then reads the status, the count
 * or the logged lines, so nothing has to wait for time to pass.
 */
#include <gtest/gtest.h>

#include "agent/monitors/AgentDiskSpaceMonitor.h"
#include "platform/json/Json.h"
#include "agent/common/AgentDocumentFormat.h"

namespace kestrova {
namespace agent_disk_space_monitor_test {

using namespace std::chrono_literals;

struct DiskFixture {
  explicit DiskFixture(std::int64_t threshold, double recheck = 0)
      : logger(60, [this](const std::string& line) { logged.push_back(line); }),
        monitor("/state", threshold, recheck, logger, [this](const std::filesystem::path&) {
          ++measurements;
          return free;
        }) {}

  // Nothing here stands for a failed measurement. Member order matters: monitor uses logger, and
  // logger writes into logged, so each comes after what it needs.
  std::optional<std::int64_t> free;
  int measurements = 0;
  std::vector<std::string> logged;
  AgentLogLimiter logger;
  AgentDiskSpaceMonitor monitor;
};

const Date kStart = dates::fromWholeSeconds(1'800'000'000);

TEST(AgentDiskSpaceMonitor, HysteresisIsATenthOfTheThresholdUpTo512MiB) {
  // The tenth is cut to whole bytes: 1073741824 gives 107374182. 5368709120 reaches the cap of
  // 536870912 exactly and twice that stays there; a negative threshold acts as 0.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-5, 0}, {0, 0}, {1073741824, 107374182}, {2147483648, 214748364}, {5368709120, 536870912}, {10737418240, 536870912},
  };
  for (const auto& [threshold, hysteresis] : cases) {
    DiskFixture disk(threshold);
    EXPECT_EQ(disk.monitor.thresholdBytes(), std::max<std::int64_t>(threshold, 0)) << threshold;
    EXPECT_EQ(disk.monitor.hysteresisBytes(), hysteresis) << threshold;
  }
}

TEST(AgentDiskSpaceMonitor, EntersBelowTheThresholdAndLeavesAboveThresholdPlusHysteresis) {
  DiskFixture disk(1000);
  // Threshold 1000 gives a hysteresis of 100. 1000 is not yet low but 999 is; 1099 stays low and
  // 1100 recovers, so equality is enough to leave. A failed measurement keeps the previous state.
  const std::pair<std::optional<std::int64_t>, bool> steps[] = {
      {1000, false}, {999, true}, {1050, true}, {std::nullopt, true}, {1099, true}, {1100, false}, {999, true},
  };
  Date now = kStart;
  for (const auto& [free, low] : steps) {
    disk.free = free;
    now += 1s;
    const AgentDiskSpaceStatus status = disk.monitor.refresh(now);
    EXPECT_EQ(status.low, low) << free.value_or(-1);
    EXPECT_EQ(status.freeBytes, free);
    EXPECT_EQ(status.checkedAt, now);
  }
  // One line per transition; the second entry into "low" falls within the limiter's minute.
  EXPECT_EQ(disk.logged.size(), 2u);
  EXPECT_NE(disk.logged[0].find("KestrovaAgent: disk low: 999 bytes free < 1000 threshold; pausing snapshot writes "
                                "and staged uploads"),
            std::string::npos);
  EXPECT_NE(disk.logged[1].find("KestrovaAgent: disk space recovered: 1100 bytes free; resuming snapshot writes"),
            std::string::npos);
}

TEST(AgentDiskSpaceMonitor, ZeroThresholdNeverReportsLow) {
  // -1 is clamped to 0, and even 0 free bytes are not below 0.
  DiskFixture disk(-1);
  disk.free = 0;
  EXPECT_FALSE(disk.monitor.refresh(kStart).low);
}

TEST(AgentDiskSpaceMonitor, CurrentReusesAFreshMeasurementOnly) {
  DiskFixture disk(1000, 5);
  disk.free = 4000;
  disk.monitor.current(kStart);
  EXPECT_EQ(disk.measurements, 1);
  disk.monitor.current(kStart + 4999ms);
  EXPECT_EQ(disk.measurements, 1);
  disk.monitor.current(kStart + 5s);  // exactly the interval: measure again
  EXPECT_EQ(disk.measurements, 2);
  disk.monitor.current(kStart - 1s);  // the clock went back
  EXPECT_EQ(disk.measurements, 3);
  disk.monitor.refresh(kStart - 1s);  // refresh always measures
  EXPECT_EQ(disk.measurements, 4);
}

TEST(AgentDiskSpaceMonitor, AFailedMeasurementShowsNoFreeBytes) {
  DiskFixture disk(1000);
  // `free` was never set, so the freeBytes key is left out rather than written as null, and low
  // keeps its initial false.
  EXPECT_EQ(Json::encode(disk.monitor.refresh(kStart), agentDocumentFormat()),
            "{\n  \"checkedAt\" : \"2027-01-15T08:00:00Z\",\n  \"low\" : false,\n  \"path\" : \"\\/state\",\n"
            "  \"thresholdBytes\" : 1000\n}");
}

}  // namespace agent_disk_space_monitor_test
}  // namespace kestrova
