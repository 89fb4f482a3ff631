/*
 * Checks how the agent is installed as a background service, at two levels. The install sequence
 * runs against a scripted set of callbacks that note their calls, so the order of steps can be
 * compared for each starting state. The systemd side runs against a fake systemctl placed first on
 * PATH, which logs its arguments and answers from small files, so unit files, commands and error
 * messages are checked without touching a real manager. The rest covers the text of the unit,
 * moving an older property list away and back, and a read-only look at a real user manager where
 * there is one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "SetupTestSupport.h"
#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetupError.h"

namespace kestrova {
namespace agent_service_test {

using testing::TemporaryFolder;
using State = AgentService::State;
using Calls = std::vector<std::string>;

// A Control that plays scripted answers and notes every call in order.
struct RecordingControl {
  std::vector<State> states;  // answered in turn; the last one repeats
  bool script = false;
  bool retireFails = false;
  bool registerFails = false;
  std::int32_t kickstartStatus = 0;
  Calls calls;

  // The callbacks hold a pointer to this object, so it has to outlive the Control it hands out.
  AgentService::Control control() {
    AgentService::Control control;
    control.status = [this] {
      calls.push_back("status");
      const State state = states.front();
      // The last state is kept, so front() always has something to return as long as the list
      // started with one entry. With {running, notInstalled} the first call says running and later
      // ones say notInstalled.
      if (states.size() > 1) states.erase(states.begin());
      return state;
    };
    control.registerService = [this] {
      // The call is noted before the throw, so a step that failed still shows up in the expected
      // order.
      calls.push_back("register");
      if (registerFails) throw AgentSetupError::serviceRegistrationFailed("enable", 1);
    };
    control.unregisterService = [this] {
      calls.push_back("unregister");
      // Fails in every case, which makes the kickstart case prove that install carries on: it
      // still expects a register after this unregister.
      throw AgentSetupError::serviceRegistrationFailed("disable", 1);
    };
    control.kickstart = [this] {
      calls.push_back("kickstart");
      return kickstartStatus;
    };
    control.scriptInstalled = [this] {
      calls.push_back("scriptInstalled");
      return script;
    };
    control.retireScript = [this]() -> std::optional<std::filesystem::path> {
      calls.push_back("retireScript");
      // No path means that the script could not be moved, and so there is nothing for install to
      // restore later.
      if (retireFails) return std::nullopt;
      return std::filesystem::path("/retired/agent.plist");
    };
    control.restoreScript = [this](const std::filesystem::path& from) { calls.push_back("restoreScript " + from.string()); };
    return control;
  }
};

// When the service already runs, a changed configuration needs just a kickstart, while a retired
// script brings register, kickstart and a second look at the status. A script that cannot be moved
// ends that path at once, even with a changed configuration. When the service does not run,
// register comes in any case. A retired script is restored if the last status is not running, or
// if register fails, and in that second case the error is passed on after the restore. With a
// running service a failing register is tolerated.
TEST(AgentServiceInstall, TakesTheStepsTheServiceStateCallsFor) {
  const std::string restore = "restoreScript /retired/agent.plist";
  const struct {
    const char* name;
    std::vector<State> states;
    bool script;
    bool configChanged;
    bool retireFails;
    bool registerFails;
    std::int32_t kickstartStatus;
    Calls expected;
    bool throws;
  } cases[] = {
      {"running, unchanged", {State::running}, false, false, false, false, 0, {"status", "scriptInstalled"}, false},
      {"running, changed", {State::running}, false, true, false, false, 0,
       {"status", "scriptInstalled", "kickstart"}, false},
      {"running, script migrated", {State::running}, true, false, false, false, 0,
       {"status", "scriptInstalled", "retireScript", "register", "kickstart", "status"}, false},
      {"running, script, kickstart fails", {State::running}, true, true, false, false, 5,
       {"status", "scriptInstalled", "retireScript", "register", "kickstart", "unregister", "register", "status"}, false},
      {"running, script, service gone afterwards", {State::running, State::notInstalled}, true, false, false, false, 0,
       {"status", "scriptInstalled", "retireScript", "register", "kickstart", "status", restore}, false},
      {"running, script cannot be moved", {State::running}, true, true, true, false, 0,
       {"status", "scriptInstalled", "retireScript"}, false},
      {"running, script, register fails", {State::running}, true, false, false, true, 0,
       {"status", "scriptInstalled", "retireScript", "register", "kickstart", "status"}, false},
      {"not installed", {State::notInstalled, State::running}, false, true, false, false, 0,
       {"status", "scriptInstalled", "register", "status"}, false},
      // Enabled but not running: registering again ("enable --now") starts it.
      {"stopped", {State::stopped, State::running}, false, false, false, false, 0,
       {"status", "scriptInstalled", "register", "status"}, false},
      {"failed", {State::failed, State::running}, false, true, false, false, 0,
       {"status", "scriptInstalled", "register", "status"}, false},
      {"unavailable, script migrated", {State::unavailable, State::running}, true, false, false, false, 0,
       {"status", "scriptInstalled", "retireScript", "register", "status"}, false},
      {"waiting for approval, script comes back", {State::notInstalled, State::needsApproval}, true, false, false,
       false, 0, {"status", "scriptInstalled", "retireScript", "register", "status", restore}, false},
      {"not installed, nothing to bring back", {State::notInstalled, State::unavailable}, false, false, false, false,
       0, {"status", "scriptInstalled", "register", "status"}, false},
      {"register fails, script comes back first", {State::notInstalled}, true, false, false, true, 0,
       {"status", "scriptInstalled", "retireScript", "register", restore}, true},
      {"register fails, no script", {State::notInstalled}, false, false, false, true, 0,
       {"status", "scriptInstalled", "register"}, true},
      {"not installed, script cannot be moved", {State::notInstalled, State::notInstalled}, true, false, true, false,
       0, {"status", "scriptInstalled", "retireScript", "register", "status"}, false},
  };
  for (const auto& c : cases) {
    // Filled by position, so the order here has to follow the fields of RecordingControl; three of
    // them are neighbouring bools that the compiler would not tell apart.
    RecordingControl recording{c.states, c.script, c.retireFails, c.registerFails, c.kickstartStatus, {}};
    AgentSetupResult setup;
    setup.macDeviceID = "mac-1";
    setup.configChanged = c.configChanged;
    bool threw = false;
    try {
      // The setup result comes back unchanged whichever steps were taken, even when the script had
      // to be restored.
      EXPECT_EQ(AgentService::install([&] { return setup; }, recording.control()), setup) << c.name;
    } catch (const AgentSetupError& error) {
      threw = true;
      EXPECT_EQ(error, AgentSetupError::serviceRegistrationFailed("enable", 1)) << c.name;
    }
    // Catches both mistakes: an error that should have been swallowed, and a missing one that the
    // catch block above would not notice.
    EXPECT_EQ(threw, c.throws) << c.name;
    EXPECT_EQ(recording.calls, c.expected) << c.name;
  }
}

TEST(AgentServiceInstall, ASetupFailureTouchesNoService) {
  RecordingControl recording{{State::running}};
  // The setup runs before the first callback, so when it throws not even the status has been asked
  // for.
  EXPECT_THROW(AgentService::install([]() -> AgentSetupResult { throw AgentSetupError::opensslFailed("key"); },
                                     recording.control()),
               AgentSetupError);
  EXPECT_TRUE(recording.calls.empty());
}

// A systemctl on PATH that writes each argument vector as one line to calls.log and answers "show"
// from the files load-state, unit-file-state, active-state and sub-state beside it; exit-<verb>
// files hold a status to exit with, and message-<verb> files what it says on standard error.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verb is the second argument because the first is --user: "--user enable --now
    // kestrova-agent.service" looks for message-enable and exit-enable. The files are found
    // through the script's own path, and the message is printed before the exit, so one call can
    // give both.
    testing::writeScript(bin_, "systemctl",
                         "dir=$(dirname \"$0\")\n"
                         "echo \"$*\" >> \"$dir/calls.log\"\n"
                         "verb=$2\n"
                         "[ \"$verb\" = show ] && printf 'LoadState=%s\\nUnitFileState=%s\\nActiveState=%s\\nSubState=%s\\n' "
                         "\"$(cat \"$dir/load-state\")\" \"$(cat \"$dir/unit-file-state\")\" "
                         "\"$(cat \"$dir/active-state\")\" \"$(cat \"$dir/sub-state\")\"\n"
                         "[ -f \"$dir/message-$verb\" ] && cat \"$dir/message-$verb\" >&2\n"
                         "[ -f \"$dir/exit-$verb\" ] && exit $(cat \"$dir/exit-$verb\")\n"
                         "exit 0\n");
    answer("loaded", "disabled");
    systemd_.runner = &runner_;
    // The space in the path makes sure that the unit has to quote it.
    systemd_.agentExecutable = "/opt/kestrova agent/KestrovaAgent";
    systemd_.unitFolder = home_ / ".config" / "systemd" / "user";
    systemd_.logFile = home_ / ".local" / "state" / "Kestrova" / "agent.log";
  }

  void answer(const std::string& load, const std::string& unitFile, const std::string& active = "inactive",
              const std::string& sub = "dead") {
    bin_.write("load-state", load);
    bin_.write("unit-file-state", unitFile);
    bin_.write("active-state", active);
    bin_.write("sub-state", sub);
  }
  // Reads the log and removes it, so each check sees the calls made since the previous one and a
  // test can go through several stages.
  Calls calls() {
    Calls lines;
    std::istringstream log(testing::readFile(bin_ / "calls.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::filesystem::remove(bin_ / "calls.log");
    return lines;
  }

  TemporaryFolder bin_;
  // The fake's folder goes in front of the existing PATH, so it is found before a real systemctl.
  // Members are initialized in the order they are declared, so bin_ has to stay above this line.
  testing::ScopedEnvironment path_{"PATH", bin_.path().string() + ":" + std::getenv("PATH")};
  TemporaryFolder home_;
  SpawnCommandRunner runner_;
  // Holds a pointer to runner_, which is declared earlier and therefore destroyed later.
  AgentService::Systemd systemd_;
};

TEST_F(FakeSystemctl, RegistersRestartsAndUnregistersTheUserUnit) {
  AgentService::registerService(systemd_);
  const auto unitFile = systemd_.unitFolder / "kestrova-agent.service";
  // The unit file has to be in place before daemon-reload, or systemd would not know the unit that
  // the next command enables.
  EXPECT_EQ(testing::readFile(unitFile), AgentService::unitText(systemd_.agentExecutable, systemd_.logFile));
  EXPECT_EQ(calls(), (Calls{"--user daemon-reload", "--user enable --now kestrova-agent.service"}));
  // The agent's output is appended to a file in a folder it has not made yet.
  EXPECT_TRUE(std::filesystem::is_directory(systemd_.logFile.parent_path()));

  // The same unit again: no reload.
  AgentService::registerService(systemd_);
  EXPECT_EQ(calls(), (Calls{"--user enable --now kestrova-agent.service"}));

  EXPECT_EQ(AgentService::restart(systemd_), 0);
  // From here on the fake's restart ends with 3, and restart() returns that status as it is
  // instead of throwing.
  bin_.write("exit-restart", "3");
  EXPECT_EQ(AgentService::restart(systemd_), 3);
  AgentService::unregisterService(systemd_);
  EXPECT_EQ(calls(), (Calls{"--user restart kestrova-agent.service", "--user restart kestrova-agent.service",
                            "--user disable --now kestrova-agent.service"}));
  // Unregistering disables and stops the unit but leaves its file where it was.
  EXPECT_TRUE(std::filesystem::exists(unitFile));

  // The failing enable says nothing on standard error yet, so the message is made up from the verb
  // and the exit status.
  bin_.write("exit-enable", "1");
  try {
    AgentService::registerService(systemd_);
    ADD_FAILURE() << "a failing enable was not reported";
  } catch (const AgentSetupError& error) {
    EXPECT_EQ(error.message(), "The background service could not be registered: systemctl enable ended with status 1.");
  }
  // systemctl's own words, where it has some, say why.
  bin_.write("message-enable", "Failed to enable unit: Unit file kestrova-agent.service is masked.\n");
  try {
    AgentService::registerService(systemd_);
    ADD_FAILURE() << "a failing enable was not reported";
  } catch (const AgentSetupError& error) {
    EXPECT_EQ(error.message(), "The background service could not be registered: Failed to enable unit: Unit file "
                               "kestrova-agent.service is masked.");
  }
}

// A unit left under the earlier name would start a second agent at login: registering retires it.
TEST_F(FakeSystemctl, RegisteringRetiresTheUnitOfTheEarlierName) {
  const auto legacyUnit = systemd_.unitFolder / "com.norrit.tovrel.agent.service";
  std::filesystem::create_directories(systemd_.unitFolder);
  // The folder's write() is given a path relative to the folder, hence the conversion.
  home_.write(std::filesystem::relative(legacyUnit, home_.path()), "[Service]\nExecStart=/old/KestrovaAgent\n");
  AgentService::registerService(systemd_);
  EXPECT_FALSE(std::filesystem::exists(legacyUnit));
  EXPECT_TRUE(std::filesystem::exists(systemd_.unitFolder / "kestrova-agent.service"));
  // The old unit is disabled with --now, which also stops it, before the new one is started, so
  // the two agents do not run side by side. One reload is enough for both changes.
  EXPECT_EQ(calls(), (Calls{"--user disable --now com.norrit.tovrel.agent.service", "--user daemon-reload",
                            "--user enable --now kestrova-agent.service"}));
}

// What runs decides, not what is enabled: an enabled unit whose agent stopped or failed is not running.
TEST_F(FakeSystemctl, ReadsTheStateFromShow) {
  // A unit that is not found counts as not installed, while a masked, broken or unreadable one is
  // unavailable. Otherwise the active state decides first, and being enabled matters just for an
  // inactive unit: enabled reads as stopped, disabled as not installed. Activating needs the sub
  // state as well: "start" is on its way up and counts as running, but "auto-restart" is waiting
  // after an exit and counts as failed.
  const struct {
    const char* load;
    const char* unitFile;
    const char* active;
    const char* sub;
    State expected;
  } cases[] = {
      {"not-found", "", "inactive", "dead", State::notInstalled},
      {"loaded", "disabled", "inactive", "dead", State::notInstalled},
      {"loaded", "enabled", "active", "running", State::running},
      {"loaded", "enabled-runtime", "active", "running", State::running},
      {"loaded", "disabled", "active", "running", State::running},  // started by hand
      {"loaded", "enabled", "activating", "start", State::running},
      {"loaded", "enabled", "inactive", "dead", State::stopped},
      {"loaded", "enabled", "deactivating", "stop-sigterm", State::stopped},
      {"loaded", "enabled", "failed", "failed", State::failed},
      {"loaded", "enabled", "activating", "auto-restart", State::failed},
      {"masked", "masked", "inactive", "dead", State::unavailable},
      {"loaded", "bad", "inactive", "dead", State::unavailable},
      {"error", "", "inactive", "dead", State::unavailable},
  };
  for (const auto& c : cases) {
    answer(c.load, c.unitFile, c.active, c.sub);
    EXPECT_EQ(AgentService::state(systemd_), c.expected) << c.load << " " << c.unitFile << " " << c.active << " " << c.sub;
  }
  // The cases all ask the same question, so the first logged call stands for the others.
  EXPECT_EQ(calls().front(), "--user show --property=LoadState --property=UnitFileState --property=ActiveState "
                             "--property=SubState kestrova-agent.service");

  // The fake still prints its properties before it exits with 1; a failed show has to read as
  // unavailable and not throw.
  bin_.write("exit-show", "1");
  EXPECT_EQ(AgentService::state(systemd_), State::unavailable);
}

TEST_F(FakeSystemctl, ASystemctlThatCannotStartReadsAsMinusOne) {
  // Nothing exists at this path, so the process cannot even start. restart() turns that into -1,
  // which no exit status can be, state() into unavailable, and registering, which returns no
  // status, throws.
  systemd_.systemctl = (bin_ / "missing-systemctl").string();
  EXPECT_EQ(AgentService::restart(systemd_), -1);
  EXPECT_EQ(AgentService::state(systemd_), State::unavailable);
  EXPECT_THROW(AgentService::registerService(systemd_), AgentSetupError);
}

TEST(AgentServiceUnit, QuotesTheExecutableForSystemdAndAppendsItsOutputToTheLog) {
  EXPECT_EQ(AgentService::unitText("/opt/a b/100%$x\"q\\", "/home/a b/100%/agent.log"),
            "[Unit]\nDescription=Kestrova agent\n\n[Service]\n"
            "ExecStart=\"/opt/a b/100%%$$x\\\"q\\\\\" --run-config\n"
            "StandardOutput=append:/home/a b/100%%/agent.log\n"
            "StandardError=append:/home/a b/100%%/agent.log\n"
            "Restart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
  // A line break would end the setting and start another line of the unit, so it is refused in
  // either path instead of being escaped.
  EXPECT_THROW(AgentService::unitText("/opt/a\nb", "/l"), std::invalid_argument);
  EXPECT_THROW(AgentService::unitText("/opt/ab", "/l\n"), std::invalid_argument);
}

TEST(AgentServiceScript, RetiresAndRestoresTheScriptAgentsPropertyList) {
  TemporaryFolder home;
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  // With no script installed there is nothing to move, and that is an empty result, not an error.
  EXPECT_EQ(AgentService::retireScriptLaunchAgent(paths), std::nullopt);

  const auto script = home.write("Library/LaunchAgents/com.norrit.tovrel.agent.plist", "first");
  const auto retired = AgentService::retireScriptLaunchAgent(paths);
  ASSERT_TRUE(retired);
  EXPECT_EQ(*retired, paths.support / "retired" / "com.norrit.tovrel.agent.plist");
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_EQ(testing::readFile(*retired), "first");

  home.write("Library/LaunchAgents/com.norrit.tovrel.agent.plist", "second");
  // The retired copy has a fixed place, so a second retirement replaces the first one there.
  EXPECT_EQ(AgentService::retireScriptLaunchAgent(paths), retired);
  EXPECT_EQ(testing::readFile(*retired), "second");

  AgentService::restoreScriptLaunchAgent(*retired, paths);
  EXPECT_EQ(testing::readFile(script), "second");
  // Restoring moves the file rather than copying it, which is why the next call finds nothing.
  EXPECT_FALSE(std::filesystem::exists(*retired));
  AgentService::restoreScriptLaunchAgent(*retired, paths);  // nothing there: dropped quietly
  EXPECT_EQ(testing::readFile(script), "second");
}

TEST(AgentServiceLive, ReadsARealUserManagerWhereOneAnswers) {
  SpawnCommandRunner runner;
  bool answers = false;
  try {
    // A missing systemctl throws and a manager that does not answer ends with an error status;
    // either way answers stays false and the test is skipped.
    answers = runner.run(Command{{"systemctl", "--user", "show-environment"}}).succeeded();
  } catch (const CommandError&) {
  }
  if (!answers) GTEST_SKIP() << "no user service manager answers here";
  TemporaryFolder home;
  // The home is temporary but the manager is the real one, and nothing here registers a unit.
  // Whether an agent is installed or running depends on the machine, so the test rules out two
  // states instead of expecting one.
  AgentService::Systemd systemd = AgentService::Systemd::standard(
      AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt));
  EXPECT_NE(AgentService::state(systemd), State::needsApproval);
  EXPECT_NE(AgentService::state(systemd), State::unavailable);
}

}  // namespace agent_service_test
}  // namespace kestrova
