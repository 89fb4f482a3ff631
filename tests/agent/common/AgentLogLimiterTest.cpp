/*
 * Checks when the limiter writes a line and when it swallows one, catching its output in a vector.
 * The time is an argument of each call, so windows of 60 seconds pass without waiting. Some tests
 * are tables of steps run against one limiter; the last has eight threads share one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentLogLimiter.h"

namespace kestrova {
namespace agent_log_limiter_test {

// 2026-01-05T08:09:10Z
const Date kStart = dates::fromWholeSeconds(1767600550);

// Goes through microseconds, so that fractions of a second such as 59.9 are kept.
Date at(double seconds) { return kStart + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)); }

struct Step {
  double at;  // seconds after kStart
  std::string message;
  // Without a key, the message itself is the key.
  std::optional<std::string> key;
  std::optional<std::string> line;  // the line written, or nothing when the call is swallowed
};

void runSteps(const std::vector<Step>& steps) {
  std::vector<std::string> lines;
  // One limiter serves all steps, so each step depends on the windows and counts the earlier ones
  // left.
  AgentLogLimiter limiter(60, [&](const std::string& line) { lines.push_back(line); });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message + " at " + std::to_string(step.at));
    lines.clear();
    const bool written = limiter.log(step.message, step.key, at(step.at));
    EXPECT_EQ(written, step.line.has_value());
    EXPECT_EQ(lines, step.line ? std::vector<std::string>{*step.line} : std::vector<std::string>{});
  }
}

// A window runs from the last written line: 59.9 falls inside it, 60 is already outside. The step
// at 30 lies before the line written at 60, so it is written without a count and opens a window
// that swallows 45 and 89.9 and ends at 90.
TEST(AgentLogLimiter, WritesAKeyOncePerWindowAndCountsTheRest) {
  runSteps({
      {0, "disk low: 5 bytes", "disk", "2026-01-05T08:09:10Z KestrovaAgent: disk low: 5 bytes"},
      {59.9, "disk low: 4 bytes", "disk", std::nullopt},
      {60, "disk low: 3 bytes", "disk", "2026-01-05T08:10:10Z KestrovaAgent: disk low: 3 bytes (suppressed 1 repeats)"},
      // The clock was set back before the last line: written, and the window restarts there.
      {30, "disk low: 2 bytes", "disk", "2026-01-05T08:09:40Z KestrovaAgent: disk low: 2 bytes"},
      {45, "disk low: 1 bytes", "disk", std::nullopt},
      {89.9, "disk low: 0 bytes", "disk", std::nullopt},
      {90, "disk recovered", "disk", "2026-01-05T08:10:40Z KestrovaAgent: disk recovered (suppressed 2 repeats)"},
  });
}

// Keys are compared with case, so Tick-Failed and tick-failed each write a line.
TEST(AgentLogLimiter, KeysAreExactTextsAndDefaultToTheMessage) {
  runSteps({
      {0, "warning: a", std::nullopt, "2026-01-05T08:09:10Z KestrovaAgent: warning: a"},
      {1, "warning: b", std::nullopt, "2026-01-05T08:09:11Z KestrovaAgent: warning: b"},
      {2, "warning: a", std::nullopt, std::nullopt},
      {3, "other text", "warning: a", std::nullopt},  // an explicit key equal to the message shares its window
      {4, "tick failed", "Tick-Failed", "2026-01-05T08:09:14Z KestrovaAgent: tick failed"},
      {5, "tick failed", "tick-failed", "2026-01-05T08:09:15Z KestrovaAgent: tick failed"},
  });
}

TEST(AgentLogLimiter, RepeatsEveryFifteenSecondsAppearOncePerMinute) {
  std::vector<std::string> lines;
  AgentLogLimiter limiter(60, [&](const std::string& line) { lines.push_back(line); });
  // Calls fall at 0, 15 and so on to 120 seconds; those at 0, 60 and 120 write, and the three
  // between each pair are counted.
  for (int call = 0; call <= 8; ++call) limiter.log("scan failed", std::string("scan"), at(call * 15));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2026-01-05T08:09:10Z KestrovaAgent: scan failed",
                       "2026-01-05T08:10:10Z KestrovaAgent: scan failed (suppressed 3 repeats)",
                       "2026-01-05T08:11:10Z KestrovaAgent: scan failed (suppressed 3 repeats)",
                   }));
}

TEST(AgentLogLimiter, CountsEveryRepeatFromManyThreads) {
  std::mutex linesLock;
  std::vector<std::string> lines;
  AgentLogLimiter limiter(60, [&](const std::string& line) {
    std::lock_guard guard(linesLock);
    lines.push_back(line);
  });
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&] {
      for (int call = 0; call < 500; ++call) limiter.log("listener failed", std::string("listener"), at(1));
    });
  }
  // All 8 x 500 = 4000 calls must be over before the closing one: one of them wrote, which leaves
  // 3999 to report. They share second 1, so second 61 is just outside the window.
  for (auto& thread : threads) thread.join();
  limiter.log("listener failed", std::string("listener"), at(61));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2026-01-05T08:09:11Z KestrovaAgent: listener failed",
                       "2026-01-05T08:10:11Z KestrovaAgent: listener failed (suppressed 3999 repeats)",
                   }));
}

}  // namespace agent_log_limiter_test
}  // namespace kestrova
