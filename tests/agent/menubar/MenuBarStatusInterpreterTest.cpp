// How one status poll becomes the tray's state and folder rows, and the texts they show.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "agent/menubar/MenuBarRootRow.h"
#include "agent/menubar/MenuBarStatusInterpreter.h"
#include "agent/menubar/MenuBarTestPrinting.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace menu_bar_status_interpreter_test {

using namespace std::chrono_literals;
using Case = MenuBarAgentError::Case;
using State = MenuBarAgentState;
using Issue = MenuBarAgentIssue;

// Stands in for the current time in these tests, so ages such as now - 180s are exact and no
// result depends on the machine's clock.
const Date now = dates::fromWholeSeconds(1'800'000'000);

// A document that reads as Running with 1234567 items. A case changes only the fields it is about,
// so nothing else in the document can trigger another rule.
MenuBarAgentStatus okStatus() {
  MenuBarAgentStatus status;
  status.status = "ok";
  status.itemCount = 1234567;
  return status;
}

// Takes the issue's payload rather than a whole state, so a row can write attention({418}) with
// just the number.
State attention(Issue::UnexpectedResponse unexpected) { return State::needing(unexpected); }

// Errors without a state or issue of their own still show a number: notSupported reads as 404,
// busy as 503, and both pairing errors and invalidResponse as 200. Only httpStatus passes on the
// code it was given, here 418.
TEST(MenuBarStatusInterpreter, AFailedPollNamesWhatWentWrong) {
  struct Row {
    MenuBarAgentError error;
    State expected;
    const char* detail;
  };
  const Row rows[] = {
      {MenuBarAgentError::of(Case::unreachable), State{State::Stopped{}}, "The agent is not responding."},
      {MenuBarAgentError::of(Case::notSetUp), State{State::NotSetUp{}},
       "Sharing is not set up for this user yet. Choose Start Sharing to set it up."},
      {MenuBarAgentError::of(Case::tokenMissing), State{State::NeedsAttention{Issue{Issue::TokenMissing{}}}},
       "The access token file is missing."},
      {MenuBarAgentError::of(Case::unauthorized), State{State::NeedsAttention{Issue{Issue::TokenRejected{}}}},
       "The agent rejected the access token."},
      {MenuBarAgentError::httpStatus(418), attention({418}), "The agent sent an unexpected response (418)."},
      {MenuBarAgentError::of(Case::notSupported), attention({404}), "The agent sent an unexpected response (404)."},
      {MenuBarAgentError::of(Case::busy), attention({503}), "The agent sent an unexpected response (503)."},
      {MenuBarAgentError::pairingUnavailable("x"), attention({200}), "The agent sent an unexpected response (200)."},
      {MenuBarAgentError::of(Case::pairingKeyUnavailable), attention({200}), "The agent sent an unexpected response (200)."},
      {MenuBarAgentError::of(Case::invalidResponse), attention({200}), "The agent sent an unexpected response (200)."},
  };
  for (const auto& row : rows) {
    const State state = MenuBarStatusInterpreter::state(row.error, now);
    // The rows carry no label, so the error's own text tells which one failed.
    EXPECT_EQ(state, row.expected) << row.error.what();
    EXPECT_EQ(state.detail(now), row.detail) << row.error.what();
  }
}

// The rules have an order, and some rows set several fields to pin it. Low disk space wins over a
// waking computer, and waking wins over both an old heartbeat and a bad status. Moving a rule in
// the interpreter should make one of these rows fail.
TEST(MenuBarStatusInterpreter, TheFirstMatchingRuleOfADocumentDecides) {
  struct Row {
    const char* what;
    std::function<void(MenuBarAgentStatus&)> change;
    State expected;
  };
  const auto recovering = State{State::RecoveringFromSleep{}};
  // The issue keeps the date of the last heartbeat, not its age, so the text can be worked out
  // again as time passes.
  const auto staleSince = [](Date since) { return State{State::NeedsAttention{Issue{Issue::HeartbeatStale{since}}}}; };
  const auto snapshotUnavailable = State{State::NeedsAttention{Issue{Issue::SnapshotUnavailable{}}}};
  // The limits are tested on both sides. A wake counts as recent below 60 seconds, so 59.9
  // recovers and 60.0 runs, and only when a wake date is present too. A heartbeat is stale only
  // beyond 180 seconds, so exactly 180 still runs. One dated an hour ahead has a negative age and
  // is not stale. Power state and status are compared with their case, so "Waking" is ignored
  // while "OK" is not accepted as "ok".
  const Row rows[] = {
      {"ok", [](auto&) {}, State{State::Running{1234567}}},
      {"ok without count", [](auto& s) { s.itemCount.reset(); }, State{State::Running{}}},
      {"diskLow without disk", [](auto& s) { s.diskLow = true; s.powerState = "waking"; }, State{State::DiskLow{}}},
      {"disk.low", [](auto& s) { s.disk = MenuBarAgentStatus::Disk{42, 10, true}; }, State{State::DiskLow{42}}},
      {"disk present, not low", [](auto& s) { s.disk = MenuBarAgentStatus::Disk{42, 10, false}; }, State{State::Running{1234567}}},
      {"waking beats a stale heartbeat and a bad status",
       [](auto& s) { s.powerState = "waking"; s.agentHeartbeatAt = now - 1h; s.status = "degraded"; }, recovering},
      {"sleeping", [](auto& s) { s.powerState = "sleeping"; }, recovering},
      {"capitalised power state", [](auto& s) { s.powerState = "Waking"; }, State{State::Running{1234567}}},
      {"woke 59.9 s ago", [](auto& s) { s.lastWakeAt = now; s.uptimeSinceWake = 59.9; }, recovering},
      {"uptime without a wake date", [](auto& s) { s.uptimeSinceWake = 59.9; }, State{State::Running{1234567}}},
      {"woke 60 s ago", [](auto& s) { s.lastWakeAt = now; s.uptimeSinceWake = 60.0; }, State{State::Running{1234567}}},
      {"heartbeat exactly 180 s old", [](auto& s) { s.agentHeartbeatAt = now - 180s; }, State{State::Running{1234567}}},
      {"heartbeat 180.5 s old", [](auto& s) { s.agentHeartbeatAt = now - 180500ms; }, staleSince(now - 180500ms)},
      {"heartbeat ahead", [](auto& s) { s.agentHeartbeatAt = now + 1h; }, State{State::Running{1234567}}},
      {"degraded", [](auto& s) { s.status = "degraded"; }, snapshotUnavailable},
      {"OK in capitals", [](auto& s) { s.status = "OK"; }, snapshotUnavailable},
  };
  for (const auto& row : rows) {
    // Built anew for each row, because the change edits it in place and would otherwise leak into
    // the next case.
    MenuBarAgentStatus status = okStatus();
    row.change(status);
    EXPECT_EQ(MenuBarStatusInterpreter::state(status, now), row.expected) << row.what;
  }
}

// An absent relay gives no text at all, while a relay whose flags are unset reads as noRelay. An
// unset flag counts as false: {true, unset} gives the same text as {true, false}.
TEST(MenuBarStatusInterpreter, AwayFromHomeFollowsTheAgentsRelay) {
  using Relay = MenuBarAgentStatus::Relay;
  const struct {
    std::optional<Relay> relay;
    std::optional<MenuBarText> shown;
  } rows[] = {
      {std::nullopt, std::nullopt},  // an agent that does not say
      {Relay{false, false}, MenuBarText::noRelay},
      {Relay{std::nullopt, std::nullopt}, MenuBarText::noRelay},
      {Relay{true, true}, MenuBarText::throughRelay},
      {Relay{true, false}, MenuBarText::relayNotConnected},
      {Relay{true, std::nullopt}, MenuBarText::relayNotConnected},
  };
  for (const auto& row : rows) {
    MenuBarAgentStatus status = okStatus();
    status.relay = row.relay;
    EXPECT_EQ(MenuBarStatusInterpreter::awayFromHome(status), row.shown)
        << (row.relay ? std::to_string(row.relay->configured.value_or(false)) : "no relay key");
  }
}

TEST(MenuBarStatusInterpreter, StatesTellTheirTitleAndDetail) {
  EXPECT_EQ(State{State::Running{1234567}}.title(), "Running");
  EXPECT_EQ(State{State::Running{1234567}}.detail(now), "Serving 1,234,567 items.");
  // Without a count there is no detail, rather than a sentence about zero items.
  EXPECT_EQ(State{State::Running{}}.detail(now), std::nullopt);
  EXPECT_EQ(State{State::DiskLow{}}.title(), "Disk Space Low");
  // Unlike a missing item count, an unknown amount of free space is written as 0 bytes.
  EXPECT_EQ(State{State::DiskLow{}}.detail(now), "Writes are paused until space is freed (0 bytes free).");
  EXPECT_EQ(State{State::DiskLow{1'500'000}}.detail(now), "Writes are paused until space is freed (1.5 MB free).");
  EXPECT_EQ(State{}.title(), "Checking…");
  EXPECT_EQ(State{State::NotSetUp{}}.title(), "Not set up yet");
  EXPECT_EQ(State{}.detail(now), std::nullopt);
  EXPECT_EQ(State{State::RecoveringFromSleep{}}.detail(now), "Reconnecting after the computer woke up.");
  // The state holds a fixed date, and detail() measures it against the time passed in. At now the
  // age is 5 minutes; two hours later it is 125 minutes, which reads as 2 hr.
  const State stale{State::NeedsAttention{Issue{Issue::HeartbeatStale{now - 5min}}}};
  EXPECT_EQ(stale.title(), "Needs Attention");
  EXPECT_EQ(stale.detail(now), "No heartbeat since 5 min. ago.");
  EXPECT_EQ(stale.detail(now + 2h), "No heartbeat since 2 hr. ago.");  // built anew on each read
}

TEST(MenuBarFormat, NumbersSizesAndAges) {
  EXPECT_EQ(MenuBarFormat::count(0), "0");
  EXPECT_EQ(MenuBarFormat::count(999), "999");
  EXPECT_EQ(MenuBarFormat::count(1000), "1,000");
  EXPECT_EQ(MenuBarFormat::count(-1234567), "-1,234,567");
  // The smallest 64-bit value has no positive counterpart in its type, so a formatter that simply
  // negated it would overflow.
  EXPECT_EQ(MenuBarFormat::count(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(MenuBarFormat::byteCount(1), "1 byte");
  EXPECT_EQ(MenuBarFormat::byteCount(999), "999 bytes");
  // Units step by 1000, not 1024, and the decimals depend on the unit: 12,345 bytes is 12.345 KB
  // and shows none, while 2,345,678,901 bytes is rounded to 2.35 GB.
  EXPECT_EQ(MenuBarFormat::byteCount(12'345), "12 KB");
  EXPECT_EQ(MenuBarFormat::byteCount(2'345'678'901), "2.35 GB");
  EXPECT_EQ(MenuBarFormat::byteCount(INT64_MIN), "-9.22 EB");
  EXPECT_EQ(MenuBarFormat::relative(now - 30s, now), "30 sec. ago");
  // 49 hours is two days and one hour; only the largest unit is shown.
  EXPECT_EQ(MenuBarFormat::relative(now - 49h, now), "2 days ago");
  EXPECT_EQ(MenuBarFormat::relative(now + 3min, now), "in 3 min.");
  EXPECT_EQ(MenuBarFormat::relative(now - 10 * 24h, now), "1 wk. ago");  // the windows' wording too
}

// The tray runs with the user's locale set (Qt sets it at start): a German one must not turn the
// sizes' decimal point into a comma beside counts grouped the English way ("70,75 GB", "1,236").
TEST(MenuBarFormat, NumbersFollowOneLocalesRulesWhateverTheProcessLocale) {
  testing::TemporaryFolder locales;
  // The last path component is the very name given to setlocale below, since LOCPATH names the
  // folder that holds the compiled locales.
  const std::string made = locales.path().string() + "/de_DE.UTF-8";
  if (std::system(("localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot make a German locale here";
  }
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  // The result is kept and asserted later: a failing ASSERT returns at once and would skip the
  // restoring lines.
  const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  const std::string size = MenuBarFormat::byteCount(70'750'000'000);
  const std::string items = MenuBarFormat::count(1236);
  // The locale belongs to the whole process, so it is put back before any check can end the test.
  std::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");
  // Had the German locale not taken effect, the two comparisons below would pass without proving
  // anything.
  ASSERT_TRUE(german);
  EXPECT_EQ(size, "70.75 GB");
  EXPECT_EQ(items, "1,236");
}

// Rows come from the overview when there is one and from the status document's root access
// otherwise; the two sources are not merged.
TEST(MenuBarRootRows, OverviewRowsCarryCountsAndStatusRowsDoNot) {
  AgentLocalOverviewPayload overview;
  overview.roots = {{"/srv/Photos/", "Photos", 1200, true, std::nullopt},
                    {"/srv/Music/", "Music", std::nullopt, true, std::nullopt},
                    {"/srv/Gone/", "Gone", 5, false, "missing"}};
  MenuBarAgentStatus status = okStatus();
  status.rootAccess = std::vector<MenuBarAgentStatus::RootAccess>{
      {"/srv/Photos/", true, true, std::nullopt},
      {"relative/path", std::nullopt, std::nullopt, std::nullopt},  // dropped
      {"/srv/Broken", true, true, "cannot open"},                   // an error outweighs active access
      {"/srv/Plain", false, false, std::nullopt},                   // no bookmark: access is not in question
      {"/srv/Inactive", std::nullopt, false, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
  };

  const auto withOverview = MenuBarRootRows::rows(status, overview);
  // The status lists six roots, yet only the overview's three appear. The indexing below relies on
  // this size.
  ASSERT_EQ(withOverview.size(), 3u);
  EXPECT_EQ(withOverview[0], (MenuBarRootRow{"/srv/Photos/", "Photos", 1200, true, std::nullopt, true}));
  EXPECT_EQ(withOverview[0].subtitle(), "1,200 items");
  EXPECT_EQ(withOverview[1].subtitle(), "Not scanned yet");
  // This root has a count of 5, but being inaccessible outweighs it.
  EXPECT_EQ(withOverview[2].subtitle(), "Not accessible");
  // An empty overview is still an answer: it gives no rows instead of falling back to the status.
  EXPECT_TRUE(MenuBarRootRows::rows(status, AgentLocalOverviewPayload{}).empty());

  const auto fromStatus = MenuBarRootRows::rows(status, std::nullopt);
  // Names are taken from the last path component, ignoring a trailing slash, and the root folder
  // keeps "/" as its name. The relative path yields no row, so six entries become five.
  const std::vector<MenuBarRootRow> expected = {
      {"/srv/Photos/", "Photos", std::nullopt, true, std::nullopt, false},
      {"/srv/Broken", "Broken", std::nullopt, false, "cannot open", false},
      {"/srv/Plain", "Plain", std::nullopt, true, std::nullopt, false},
      {"/srv/Inactive", "Inactive", std::nullopt, false, std::nullopt, false},
      {"/", "/", std::nullopt, true, std::nullopt, false},
  };
  EXPECT_EQ(fromStatus, expected);
  // The last field of a row tells the sources apart: an unknown count reads "Not scanned yet" in
  // an overview row, but gives no subtitle here, where counts are not available.
  EXPECT_EQ(fromStatus[0].subtitle(), std::nullopt);
  EXPECT_EQ(fromStatus[1].subtitle(), "Not accessible");
  EXPECT_TRUE(MenuBarRootRows::rows(std::nullopt, std::nullopt).empty());
}

}  // namespace menu_bar_status_interpreter_test
}  // namespace kestrova
