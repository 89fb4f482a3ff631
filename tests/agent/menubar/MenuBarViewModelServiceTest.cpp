// The polling loop and the agent service: installation, restarts, the one-time takeover of a
// script-installed agent and the automatic restart of an agent of another build.

#include <algorithm>
#include <filesystem>

#include "agent/menubar/MenuBarViewModelFixture.h"

namespace kestrova {
namespace menu_bar_view_model_service_test {

using namespace std::chrono_literals;
using testing::MenuBarViewModelTest;
using State = AgentService::State;

class MenuBarServiceTest : public MenuBarViewModelTest {
 protected:
  // Polls with a gated sleeper until `cycles` cycles have reached their pause.
  void pollCycles(int cycles) {
    sleeper_->gate();
    model().startPolling(10s);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() >= cycle; })) << "cycle " << cycle;
      if (cycle < cycles) sleeper_->release();
    }
  }

  void placeScriptAgent() {
    std::filesystem::create_directories(paths().legacyLaunchAgentPlist().parent_path());
    home_.write(std::filesystem::relative(paths().legacyLaunchAgentPlist(), home_.path()), "<plist/>");
  }

  void reportAgentBuild(std::optional<std::string> build) {
    api_->script([build](auto& api) {
      api.status_ = [build] {
        MenuBarAgentStatus status;
        status.status = "ok";
        status.agent = MenuBarAgentStatus::Build{"1.0", build, std::nullopt};
        return status;
      };
    });
  }

  std::optional<std::string> rememberedBuild() const {
    return dependencies_.defaults->string(MenuBarViewModel::agentRestartedForBuildKey);
  }
};

TEST_F(MenuBarServiceTest, PollingStartsOnceAndRefreshesBeforeItsFirstPause) {
  pollCycles(1);
  model().startPolling(1s);  // ignored: the first interval stays
  EXPECT_EQ(log_.events(), (std::vector<std::string>{"status", "overview", "devices", "sleep 10000"}));
  sleeper_->release();
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 2; }));
  EXPECT_EQ(log_.count("status"), 2u);
  EXPECT_EQ(log_.count("sleep 10000"), 2u);
  EXPECT_EQ(log_.count("sleep 1000"), 0u);
}

TEST_F(MenuBarServiceTest, InstallationRunsTheFixedSetupAndRefreshesAfterTwoSeconds) {
  serviceState_ = State::notInstalled;
  installFailure_ = "openssl failed";
  sleeper_->gate();
  model();
  serviceState_ = State::needsApproval;
  auto installing = model().installAgent();
  EXPECT_TRUE(model().isInstallingAgent());
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 1; }));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Couldn't start sharing: openssl failed", true}));
  EXPECT_EQ(model().agentServiceState(), State::needsApproval);  // read again after the installation
  EXPECT_TRUE(model().isInstallingAgent());
  EXPECT_EQ(log_.count("status"), 0u);
  sleeper_->release();
  wait(std::move(installing));
  EXPECT_FALSE(model().isInstallingAgent());
  EXPECT_EQ(log_.events(), (std::vector<std::string>{"install", "sleep 2000", "status", "overview", "devices"}));

  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].first, paths());
  AgentSetupOptions expected;
  expected.httpPort = 18783;
  expected.httpsPort = 18784;
  expected.upnp = true;
  expected.preventIdleSleep = true;
  expected.maxDepth = 3;
  expected.relayBaseURL = AgentSetupOptions::defaultRelayBaseURL();
  EXPECT_EQ(installs_[0].second, expected);
  EXPECT_TRUE(installs_[0].second.publicEndpoints.empty());

  // A successful installation clears the notice.
  installFailure_.reset();
  sleeper_->release();
  wait(model().installAgent());
  EXPECT_EQ(model().notice(), std::nullopt);
}

TEST_F(MenuBarServiceTest, ARestartOnRequestShowsItsOutcome) {
  wait(model().refresh());
  sleeper_->gate();
  auto restarting = model().restartAgent();
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 1; }));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Restarting the agent…", false}));
  EXPECT_EQ(model().state(), MenuBarAgentState{});  // checking until the refresh after the pause
  sleeper_->release();
  wait(std::move(restarting));
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{7}}));
  EXPECT_EQ(log_.count("restartAgent com.norrit.tovrel.agent"), 1u);

  system_->restart_ = [](const std::string&) { throw std::runtime_error("systemctl exit 5: no such unit"); };
  auto failing = model().restartAgent();
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 2; }));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Could not restart the agent: systemctl exit 5: no such unit", true}));
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{7}}));
  sleeper_->release();
  wait(std::move(failing));
}

TEST_F(MenuBarServiceTest, TheLoginItemChangeReportsApprovalAndFailure) {
  system_->setLaunchAtLogin_ = [](bool) { return MenuBarLoginItemStatus::requiresApproval; };
  model().setLaunchAtLogin(true);
  EXPECT_EQ(model().loginItemStatus(), MenuBarLoginItemStatus::requiresApproval);
  EXPECT_TRUE(model().launchAtLogin());
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Allow Kestrova in System Settings > General > Login Items.", false}));

  system_->setLaunchAtLogin_ = [](bool) -> MenuBarLoginItemStatus { throw std::runtime_error("read-only folder"); };
  system_->loginItemStatus_ = MenuBarLoginItemStatus::unavailable;
  model().setLaunchAtLogin(false);
  EXPECT_EQ(model().loginItemStatus(), MenuBarLoginItemStatus::unavailable);
  EXPECT_FALSE(model().launchAtLogin());
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Could not change the login item: read-only folder", true}));
}

TEST_F(MenuBarServiceTest, AnAgentOfAnotherBuildIsRestartedOnceAndOnlyWhenItIsTheService) {
  struct Case {
    const char* what;
    std::optional<std::string> applicationBuild;
    std::optional<std::string> agentBuild;
    State serviceState;
    std::optional<std::string> remembered;
    bool scriptAgent;
    bool restarts;
  };
  const Case cases[] = {
      {"builds differ", "42", "41", State::running, std::nullopt, false, true},
      {"same build", "42", "42", State::running, std::nullopt, false, false},
      {"already restarted for this build", "42", "41", State::running, "42", false, false},
      {"restarted for an older build", "43", "41", State::running, "42", false, true},
      {"service not running", "42", "41", State::notInstalled, std::nullopt, false, false},
      {"a script agent answers", "42", "41", State::running, std::nullopt, true, false},
      {"unexpanded application build", "$(CURRENT_PROJECT_VERSION)", "41", State::running, std::nullopt, false, false},
      {"no application build", std::nullopt, "41", State::running, std::nullopt, false, false},
      {"empty agent build", "42", "", State::running, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    std::filesystem::remove_all(home_.path() / "config");
    std::filesystem::remove_all(home_.path() / "Library");
    if (c.remembered) dependencies_.defaults->setString(MenuBarViewModel::agentRestartedForBuildKey, *c.remembered);
    if (c.scriptAgent) placeScriptAgent();
    dependencies_.applicationBuild = c.applicationBuild;
    serviceState_ = c.serviceState;
    serviceRestarts_ = 0;
    reportAgentBuild(c.agentBuild);

    pollCycles(1);
    if (c.restarts) {
      EXPECT_EQ(rememberedBuild(), c.applicationBuild);  // remembered before the restart starts
      EXPECT_TRUE(pumpUntil([&] { return serviceRestarts_ == 1; }));
    } else {
      EXPECT_EQ(rememberedBuild(), c.remembered);
    }
    // The check is spent whatever it found: a later build changes nothing in this process.
    reportAgentBuild("40");
    sleeper_->release();
    ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 2; }));
    EXPECT_EQ(serviceRestarts_, c.restarts ? 1 : 0);
    EXPECT_EQ(rememberedBuild(), c.restarts ? c.applicationBuild : c.remembered);
  }
}

TEST_F(MenuBarServiceTest, TheBuildCheckWaitsForAStatusThatNamesABuild) {
  reportAgentBuild(std::nullopt);
  pollCycles(1);
  EXPECT_EQ(rememberedBuild(), std::nullopt);
  reportAgentBuild("41");
  sleeper_->release();
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 2; }));
  EXPECT_EQ(rememberedBuild(), "42");
  EXPECT_TRUE(pumpUntil([&] { return serviceRestarts_ == 1; }));
}

TEST_F(MenuBarServiceTest, AScriptAgentIsTakenOverAtMostOnceAndNeverDuringAnInstallation) {
  placeScriptAgent();
  dependencies_.runsFromInstallPrefix = false;
  wait(model().migrateScriptInstallIfNeeded(paths()));  // not a packaged tray: the file is not looked at
  pollCycles(1);
  EXPECT_EQ(log_.count("install"), 0u);

  // A packaged tray whose service is running takes the script agent over in its first cycle, once.
  freshModel();
  dependencies_.runsFromInstallPrefix = true;
  pollCycles(1);
  EXPECT_EQ(log_.count("install"), 1u);
  EXPECT_EQ(log_.count("sleep 2000"), 1u);
  sleeper_->release();  // the installation's pause came first; the loop's own pause follows
  ASSERT_TRUE(pumpUntil([&] { return log_.count("sleep 10000") == 1; }));
  sleeper_->release();
  ASSERT_TRUE(pumpUntil([&] { return log_.count("sleep 10000") == 2; }));
  EXPECT_EQ(log_.count("install"), 1u);

  // No takeover while an installation is under way.
  freshModel();
  sleeper_->gate();
  auto installing = model().installAgent();
  ASSERT_TRUE(pumpUntil([&] { return log_.count("sleep 2000") == 1; }));
  model().startPolling(10s);
  ASSERT_TRUE(pumpUntil([&] { return log_.count("sleep 10000") == 1; }));
  EXPECT_EQ(log_.count("install"), 1u);

  // The start-up migration installs once and, with the service running, spends the loop's takeover.
  freshModel();
  wait(model().migrateScriptInstallIfNeeded(paths()));
  wait(model().migrateScriptInstallIfNeeded(paths()));
  EXPECT_EQ(log_.count("install"), 1u);
  pollCycles(1);
  EXPECT_EQ(log_.count("install"), 1u);
}

TEST_F(MenuBarServiceTest, ServiceSetupIsNeededOnlyWhenNeitherServiceNorAgentRuns) {
  const auto unreachable = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  const auto degraded = [] {
    MenuBarAgentStatus status;
    status.status = "degraded";
    return status;
  };
  using Phase = MenuBarViewModel::SharingPhase;
  struct Case {
    const char* what;
    std::function<MenuBarAgentStatus()> status;  // none: no refresh yet
    State service;
    Phase phase;
    bool offersStart;
  };
  const auto refusing = [](ErrorCase problem) {
    return [problem]() -> MenuBarAgentStatus { throw MenuBarAgentError::of(problem); };
  };
  const Case cases[] = {
      {"still checking", nullptr, State::notInstalled, Phase::checking, false},
      {"an agent started from a terminal", [this] { return runningStatus(); }, State::notInstalled, Phase::running, false},
      {"the same beside a stopped service", [this] { return runningStatus(); }, State::stopped, Phase::running, false},
      {"the same without a service manager", [this] { return runningStatus(); }, State::unavailable, Phase::running, false},
      {"an agent that answers with an issue", degraded, State::notInstalled, Phase::running, false},
      {"an agent that refuses the token", refusing(ErrorCase::unauthorized), State::notInstalled, Phase::running, false},
      {"no agent, no service", unreachable, State::notInstalled, Phase::notSetUp, true},
      {"no agent, no service manager", unreachable, State::unavailable, Phase::stopped, true},
      {"never set up", refusing(ErrorCase::notSetUp), State::unavailable, Phase::notSetUp, true},
      {"no agent, the service is starting it", unreachable, State::running, Phase::unresponsive, false},
      {"no agent, the service stopped", unreachable, State::stopped, Phase::stopped, true},
      {"no agent, the service failed", unreachable, State::failed, Phase::failed, true},
      {"another program on the port, the service in a restart loop", refusing(ErrorCase::notSupported), State::failed,
       Phase::blocked, true},
      {"another program on the port, the service starting the agent again", refusing(ErrorCase::notSupported),
       State::running, Phase::blocked, true},
      {"another program on the port, no service manager", refusing(ErrorCase::notSupported), State::unavailable,
       Phase::blocked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    serviceState_ = c.service;
    if (c.status) {
      api_->script([&](auto& api) { api.status_ = c.status; });
      wait(model().refresh());
    }
    // The popover's banner and the settings window's button follow the one summary.
    const MenuBarViewModel::ServiceSummary summary = model().serviceSummary();
    EXPECT_EQ(summary.phase, c.phase);
    EXPECT_EQ(summary.offersStart, c.offersStart);
    EXPECT_EQ(model().needsServiceSetup(), c.offersStart);
  }
}

TEST_F(MenuBarServiceTest, WithoutAServiceManagerTheAgentStartsInTheBackground) {
  serviceState_ = State::unavailable;
  const auto failing = [](ErrorCase problem) {
    return [problem]() -> MenuBarAgentStatus { throw MenuBarAgentError::of(problem); };
  };
  // Neither a stopped agent nor a setup that was never made (nor one whose token went) answers.
  for (const ErrorCase nobody : {ErrorCase::unreachable, ErrorCase::notSetUp, ErrorCase::tokenMissing}) {
    SCOPED_TRACE(MenuBarAgentError::caseName(nobody));
    freshModel();
    api_->script([&](auto& api) { api.status_ = failing(nobody); });
    wait(model().refresh());

    // Start Sharing: the setup and the agent the service would run, instead of a registration that
    // can only fail; it counts once the agent answers, and the windows say how it runs beside its
    // state for as long as it runs, rather than in a notice that would outlive it.
    wait(model().installAgent());
    EXPECT_EQ(log_.count("startInBackground"), 1u);
    EXPECT_EQ(log_.count("install"), 0u);
    EXPECT_EQ(model().notice(), std::nullopt);
    EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{7}}));
    const MenuBarViewModel::ServiceSummary summary = model().serviceSummary();
    EXPECT_EQ(summary.headline, "Running in the background");
    EXPECT_EQ(summary.note, "The agent runs as a program of your session and starts again when you log in.");
    EXPECT_EQ(summary.tone, MenuBarViewModel::ServiceSummary::Tone::good);
  }

  // Restart Agent stops the agent holding the state folder, whoever started it, then starts one.
  log_.clear();
  wait(model().restartAgent());
  EXPECT_EQ(log_.count("restartAgent com.norrit.tovrel.agent"), 0u);
  const auto events = log_.events();
  const auto stop = std::find(events.begin(), events.end(), "stopAgent");
  ASSERT_NE(stop, events.end());
  EXPECT_NE(std::find(stop, events.end(), "startInBackground"), events.end());
  // "Restarting the agent…" goes once the restarted agent answers.
  EXPECT_EQ(model().notice(), std::nullopt);

  // Start Sharing with an agent that answers has nothing to start.
  log_.clear();
  wait(model().installAgent());
  EXPECT_EQ(log_.count("startInBackground"), 0u);
}

// A start is judged by the agent answering, not by the command returning: one that dies at once
// (its port taken, say) is reported with the last line it wrote to its log.
TEST_F(MenuBarServiceTest, AStartThatNoAnswerFollowsIsReportedWithTheAgentsLastLine) {
  const auto stopped = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  api_->script([&](auto& api) { api.status_ = stopped; });
  startedAgentAnswers_ = false;
  lastLogLine_ = "KestrovaAgent error: bind 0.0.0.0:18783: Address already in use";
  const std::string waited = "the agent did not answer within 180 seconds. Its last message: " + *lastLogLine_;
  struct Case {
    const char* what;
    State service;
    std::function<std::future<void>()> operation;
    std::string expected;
  };
  const Case cases[] = {
      {"Start Sharing, background", State::unavailable, [this] { return model().installAgent(); },
       "Couldn't start sharing: " + waited},
      {"Start Sharing, user service", State::notInstalled, [this] { return model().installAgent(); },
       "Couldn't start sharing: " + waited},
      {"Restart Agent, background", State::unavailable, [this] { return model().restartAgent(); },
       "Could not restart the agent: " + waited},
      {"Restart Agent, user service", State::running, [this] { return model().restartAgent(); },
       "Could not restart the agent: " + waited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    serviceState_ = c.service;
    wait(c.operation());
    EXPECT_EQ(model().notice(), (MenuBarNotice{c.expected, true}));
    EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Stopped{}}));
  }
  // Without a log line the failure still says what went wrong.
  freshModel();
  lastLogLine_.reset();
  serviceState_ = State::unavailable;
  wait(model().installAgent());
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Couldn't start sharing: the agent did not answer within 180 seconds.", true}));
}

// A started agent that ends is reported at once, in its own words, not after the whole wait; so is
// another program that answers on the port in its place, which is never taken for the agent.
TEST_F(MenuBarServiceTest, AStartWhoseAgentEndsIsReportedAtOnceWithItsReason) {
  const auto failing = [](ErrorCase problem) {
    return [problem]() -> MenuBarAgentStatus { throw MenuBarAgentError::of(problem); };
  };
  startedAgentAnswers_ = false;
  lastLogLine_ = "Failed to bind LAN API on 0.0.0.0:18783: Address already in use";
  const std::string ended = "Couldn't start sharing: the agent stopped right after it started: " + *lastLogLine_;
  const auto fullWait = static_cast<std::size_t>(MenuBarViewModel::Dependencies{}.startAnswerLimit / 250ms + 1);
  struct Case {
    const char* what;
    State service;           // before the start
    State serviceAfter;      // once the service's agent has ended
    ErrorCase answer;        // what the port answers meanwhile
    bool agentEnds;
    std::string expected;
    std::size_t pausesAtMost;
  };
  const Case cases[] = {
      {"background, nothing on the port", State::unavailable, State::unavailable, ErrorCase::unreachable, true, ended, 1},
      {"background, another program", State::unavailable, State::unavailable, ErrorCase::notSupported, true, ended, 1},
      {"service, nothing on the port", State::notInstalled, State::failed, ErrorCase::unreachable, true, ended, 1},
      {"service, another program", State::stopped, State::failed, ErrorCase::httpStatus, true, ended, 1},
      {"service, stopped meanwhile", State::notInstalled, State::stopped, ErrorCase::unreachable, true, ended, 1},
      {"another program while the agent hangs", State::unavailable, State::unavailable, ErrorCase::notSupported, false,
       "Couldn't start sharing: another program answers on port 18783, so the agent cannot serve there. The agent "
       "said: " + *lastLogLine_, fullWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    serviceState_ = c.service;
    api_->script([&](auto& api) { api.status_ = failing(c.answer); });
    startedAgentEnded_ = c.agentEnds;
    dependencies_.service.install = [this, c](const AgentSetupPaths&, const AgentSetupOptions&) {
      log_.add("install");
      serviceState_ = c.serviceAfter;
    };
    wait(model().installAgent());
    EXPECT_EQ(model().notice(), (MenuBarNotice{c.expected, true}));
    EXPECT_LE(log_.count("sleep 250"), c.pausesAtMost);
    EXPECT_FALSE(model().sharingRuns());
  }
}

// A start is followed until the views hold its agent's answer, not only until a look at the port
// saw it: the refresh after that look may run into the client's time limit on a loaded machine (or
// be refused as busy), and no poll may come for long (none runs here). An agent that has no
// snapshot yet is running all the same once its overview shows it has no folder.
TEST_F(MenuBarServiceTest, AStartIsFollowedUntilItsAgentsAnswerIsOnShow) {
  struct Case {
    const char* what;
    std::string status;  // the agent's word for itself
    std::optional<ErrorCase> refreshedStatus;  // how the status after the one the wait saw fails
    bool overviewFailsFirst;
  };
  const Case cases[] = {
      {"its status runs into the time limit", "ok", ErrorCase::unreachable, false},
      {"its status is refused as busy", "ok", ErrorCase::busy, false},
      {"its overview runs into the time limit before the first snapshot", "degraded", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    serviceState_ = State::unavailable;
    api_->script([](auto& api) {
      api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(ErrorCase::notSetUp); };
    });
    dependencies_.service.startInBackground = [this, c](const AgentSetupPaths&, const AgentSetupOptions&) {
      log_.add("startInBackground");
      api_->script([c](auto& api) {
        api.status_ = [c, asked = 0]() mutable {
          if (++asked == 2 && c.refreshedStatus) throw MenuBarAgentError::of(*c.refreshedStatus);
          MenuBarAgentStatus status;
          status.status = c.status;
          return status;
        };
        api.overview_ = [c, asked = 0]() mutable {
          if (++asked == 1 && c.overviewFailsFirst) throw MenuBarAgentError::of(ErrorCase::unreachable);
          return AgentLocalOverviewPayload{};
        };
      });
      return MenuBarServiceControl::AgentEnded([] { return false; });
    };
    wait(model().installAgent());
    EXPECT_EQ(model().notice(), std::nullopt);
    EXPECT_TRUE(model().status().has_value());
    EXPECT_TRUE(std::holds_alternative<MenuBarAgentState::Running>(model().state().value)) << model().state().title();
    EXPECT_EQ(model().serviceSummary().phase, MenuBarViewModel::SharingPhase::running);
  }
}

// A started agent that answered once and then ends, or never answers again, before its answer is on
// show has not started sharing: that is told with its reason, as a start that never answered.
TEST_F(MenuBarServiceTest, AStartWhoseAnswerNeverReachesTheViewsIsToldWithItsReason) {
  lastLogLine_ = "Failed to open the index: disk I/O error";
  struct Case {
    const char* what;
    bool agentEnds;
    ErrorCase later;  // how it answers after its first answer
    std::string expected;
  };
  const std::string noAnswer =
      "Couldn't start sharing: the agent did not answer within 180 seconds. Its last message: " + *lastLogLine_;
  const Case cases[] = {
      {"it ends", true, ErrorCase::unreachable,
       "Couldn't start sharing: the agent stopped right after it started: " + *lastLogLine_},
      {"it hangs", false, ErrorCase::unreachable, noAnswer},
      // Its own 503 is never taken for another program on the port.
      {"it stays busy", false, ErrorCase::busy, noAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    serviceState_ = State::unavailable;
    startedAgentEnded_ = false;
    api_->script([](auto& api) {
      api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(ErrorCase::notSetUp); };
    });
    dependencies_.service.startInBackground = [this, c](const AgentSetupPaths&, const AgentSetupOptions&) {
      log_.add("startInBackground");
      api_->script([this, c](auto& api) {
        api.status_ = [this, c, asked = 0]() mutable {
          if (++asked == 1) return runningStatus();
          if (c.agentEnds) startedAgentEnded_ = true;
          throw MenuBarAgentError::of(c.later);
        };
      });
      return MenuBarServiceControl::AgentEnded([this] { return startedAgentEnded_.load(); });
    };
    wait(model().installAgent());
    EXPECT_EQ(model().notice(), (MenuBarNotice{c.expected, true}));
    EXPECT_FALSE(model().status().has_value());
    EXPECT_NE(model().serviceSummary().phase, MenuBarViewModel::SharingPhase::starting);
  }
}

// The agent's end, learnt while a poll that saw it answer is still under way, stays told: that poll
// began before the end and changes nothing once the end is in.
TEST_F(MenuBarServiceTest, ARefreshBegunBeforeAnAgentsEndCannotUndoIt) {
  // Shared with the model's workers, which outlive this body until the model goes.
  struct Agent {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool statusHeld = false;
    bool releaseStatus = false;
    bool watching = false;
    bool ended = false;
    int statusCalls = 0;
    void release() {
      std::lock_guard lock(mutex);
      releaseStatus = true;
      changed.notify_all();
    }
  };
  const auto agent = std::make_shared<Agent>();
  struct ReleaseAtEnd {
    std::shared_ptr<Agent> agent;
    ~ReleaseAtEnd() { agent->release(); }
  } releaseAtEnd{agent};
  serviceState_ = State::unavailable;
  dependencies_.service.runningAgent = [agent](const AgentSetupPaths&) -> std::optional<int> {
    std::lock_guard lock(agent->mutex);
    if (agent->ended) return std::nullopt;
    return 42;
  };
  dependencies_.service.awaitAgentEnd = [agent](const AgentSetupPaths&, int,
                                                std::stop_token stop) -> std::optional<MenuBarServiceControl::AgentExit> {
    std::unique_lock lock(agent->mutex);
    agent->watching = true;
    agent->changed.notify_all();
    if (!agent->changed.wait(lock, stop, [&] { return agent->ended; })) return std::nullopt;
    return MenuBarServiceControl::AgentExit{false, "it was ended by signal 9 (Killed)"};
  };
  // The poll's status is read while the agent runs and held before it is applied; every later
  // status finds no agent.
  api_->script([this, agent](auto& api) {
    api.status_ = [this, agent]() -> MenuBarAgentStatus {
      std::unique_lock lock(agent->mutex);
      if (agent->statusCalls++ > 0) throw MenuBarAgentError::of(ErrorCase::unreachable);
      agent->statusHeld = true;
      agent->changed.notify_all();
      agent->changed.wait(lock, [&] { return agent->releaseStatus; });
      return runningStatus();
    };
  });
  sleeper_->gate();
  model().startPolling(10s);
  {
    std::unique_lock lock(agent->mutex);
    // The agent ends once the poll has read it and the watch waits for its end.
    ASSERT_TRUE(agent->changed.wait_for(lock, 20s, [&] { return agent->statusHeld && agent->watching; }));
    agent->ended = true;
    agent->changed.notify_all();
  }
  ASSERT_TRUE(pumpUntil([&] { return model().agentEnd().has_value(); }));
  agent->release();
  // The poll has applied what it would once it reaches its pause.
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() >= 1; }));
  executor_.runPending();
  EXPECT_EQ(model().status(), std::nullopt);
  EXPECT_EQ(model().agentEnd(), (MenuBarViewModel::AgentEnd{true, "it was ended by signal 9 (Killed)", false}));
  const MenuBarViewModel::ServiceSummary summary = model().serviceSummary();
  EXPECT_EQ(summary.phase, MenuBarViewModel::SharingPhase::failed);
  EXPECT_EQ(summary.note, "Sharing stopped after an error: it was ended by signal 9 (Killed)");
}

// An agent stopped before a start that then fails: on a loaded machine, news of the old agent may
// be applied only after the start has told its failure (the watch hearing of the stop late, or a
// poll's answer read while the old agent ran), and it cannot undo that failure.
TEST_F(MenuBarServiceTest, LateNewsOfTheAgentBeforeAFailedStartCannotUndoTheFailure) {
  enum class LateNews { theWatchHearsTheEnd, aPollsAnswerArrives };
  for (const LateNews late : {LateNews::theWatchHearsTheEnd, LateNews::aPollsAnswerArrives}) {
    const bool pollHeld = late == LateNews::aPollsAnswerArrives;
    SCOPED_TRACE(pollHeld ? "a poll's answer" : "the watch");
    freshModel();
    // Shared with the model's workers, which outlive this body until the model goes.
    struct Agent {
      std::mutex mutex;
      std::condition_variable_any changed;
      bool watching = false;
      bool ended = false;
      bool endHeard = false;
      bool statusHeld = false;
      bool releaseStatus = false;
      int statusCalls = 0;
      int looksAfterTheEnd = 0;
      void let(bool Agent::*news) {
        std::lock_guard lock(mutex);
        this->*news = true;
        changed.notify_all();
      }
    };
    const auto agent = std::make_shared<Agent>();
    struct LetAllAtEnd {
      std::shared_ptr<Agent> agent;
      ~LetAllAtEnd() {
        agent->let(&Agent::endHeard);
        agent->let(&Agent::releaseStatus);
      }
    } letAllAtEnd{agent};
    serviceState_ = State::unavailable;
    dependencies_.service.runningAgent = [agent](const AgentSetupPaths&) -> std::optional<int> {
      std::lock_guard lock(agent->mutex);
      if (agent->endHeard) ++agent->looksAfterTheEnd;
      if (agent->ended) return std::nullopt;
      return 42;
    };
    dependencies_.service.awaitAgentEnd = [agent](const AgentSetupPaths&, int,
                                                  std::stop_token stop) -> std::optional<MenuBarServiceControl::AgentExit> {
      std::unique_lock lock(agent->mutex);
      agent->watching = true;
      agent->changed.notify_all();
      if (!agent->changed.wait(lock, stop, [&] { return agent->endHeard; })) return std::nullopt;
      return MenuBarServiceControl::AgentExit{true, std::nullopt};
    };
    // The poll's first status finds the agent running; every later one finds no agent. When the
    // poll's answer comes late, it is held after that status, on the way to the views.
    api_->script([this, agent](auto& api) {
      api.status_ = [this, agent]() -> MenuBarAgentStatus {
        std::lock_guard lock(agent->mutex);
        if (agent->statusCalls++ > 0) throw MenuBarAgentError::of(ErrorCase::unreachable);
        return runningStatus();
      };
    });
    dependencies_.lanIPv4 = [agent, pollHeld] {
      std::unique_lock lock(agent->mutex);
      if (pollHeld && agent->statusCalls == 1 && !agent->statusHeld) {
        agent->statusHeld = true;
        agent->changed.notify_all();
        agent->changed.wait(lock, [&] { return agent->releaseStatus; });
      }
      return std::vector<std::string>{"192.168.1.10"};
    };
    sleeper_->gate();
    model().startPolling(10s);
    // The watch waits for the agent's end, and the poll has its answer on show or held.
    ASSERT_TRUE(pumpUntil([&] {
      std::lock_guard lock(agent->mutex);
      return agent->watching && (pollHeld ? agent->statusHeld : sleeper_->started() >= 1);
    }));
    {
      std::lock_guard lock(agent->mutex);
      agent->ended = true;  // stopped on request; nothing has told it yet
    }
    startedAgentAnswers_ = false;
    startedAgentEnded_ = true;
    lastLogLine_ = "Invalid value for --scan-interval: banana";
    auto start = model().installAgent();
    // Every pause of the start ends as it begins, but for the one after it has told its failure:
    // a held answer of the poll reaches the views then. The poll's own pause lasts.
    int released = 0;
    bool pollAnswered = !pollHeld;
    ASSERT_TRUE(pumpUntil([&] {
      if (sleeper_->started() - released > (pollAnswered ? 1 : 0)) {
        if (!pollAnswered && log_.count("sleep 2000") > 0) {
          agent->let(&Agent::releaseStatus);
          pollAnswered = true;  // its pause follows once its answer is applied
          return false;
        }
        sleeper_->release();
        ++released;
      }
      return start.wait_for(0s) == std::future_status::ready;
    }));
    const std::string failed = "Sharing stopped after an error: Invalid value for --scan-interval: banana";
    ASSERT_EQ(model().serviceSummary().note, failed);

    if (!pollHeld) {
      agent->let(&Agent::endHeard);
      // The watch has told what it heard once it looks for the next agent.
      ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(agent->mutex);
        return agent->looksAfterTheEnd > 0;
      }));
    }
    executor_.runPending();
    EXPECT_EQ(model().status(), std::nullopt);
    EXPECT_EQ(model().serviceSummary().phase, MenuBarViewModel::SharingPhase::failed);
    EXPECT_EQ(model().serviceSummary().note, failed);
  }
}

// A killed agent's end is told once the manager has settled on what follows it, whatever the tray
// reads on the way: a unit that has recorded the exit but is still deactivating has not said yet
// that it failed, and on a machine loaded long enough the manager has started the next agent by the
// time the tray asks (its state says the new agent; its record of the last end still says the
// kill). The views tell that end, and once the new agent answers, the restart.
TEST_F(MenuBarServiceTest, AKilledAgentsEndIsToldOnceTheManagerHasSettledOnIt) {
  using Account = MenuBarServiceControl::UnitAccount;
  struct Step {
    Account account;
    State state;  // what the unit's state reads from this account on
  };
  struct Case {
    const char* what;
    std::vector<Step> afterTheKill;  // one a read; the last stays
  };
  const Case cases[] = {
      {"the exit recorded while deactivating, then waiting to restart",
       {{Account{false, false, 0}, State::stopped}, {Account{false, false, 0}, State::stopped},
        {Account{false, true, 0}, State::failed}}},
      {"the account names the next agent", {{Account{true, false, 43}, State::running}}},
      {"waiting to restart, the state read after it runs the next agent", {{Account{false, true, 0}, State::running}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    struct Manager {
      std::mutex mutex;
      std::condition_variable_any changed;
      bool watching = false;
      bool killed = false;
      std::size_t reads = 0;  // of the account since the kill
    };
    const auto manager = std::make_shared<Manager>();
    serviceState_ = State::running;
    dependencies_.service.unitAccount = [this, manager, steps = c.afterTheKill]() -> std::optional<Account> {
      std::lock_guard lock(manager->mutex);
      if (!manager->killed) return Account{true, false, 42};
      const Step& step = steps[std::min(manager->reads++, steps.size() - 1)];
      serviceState_ = step.state;
      return step.account;
    };
    // The manager's record of the last end, and whether it waits to start the agent again.
    dependencies_.service.unitFailure = [this] {
      return MenuBarServiceControl::UnitFailure{"it was ended by signal 9 (Killed)", serviceState_ == State::failed};
    };
    // The new agent has yet to take the state folder's lock.
    dependencies_.service.runningAgent = [manager](const AgentSetupPaths&) -> std::optional<int> {
      std::lock_guard lock(manager->mutex);
      if (manager->killed) return std::nullopt;
      return 42;
    };
    dependencies_.service.awaitAgentEnd = [manager](const AgentSetupPaths&, int, std::stop_token stop)
        -> std::optional<MenuBarServiceControl::AgentExit> {
      std::unique_lock lock(manager->mutex);
      manager->watching = true;
      manager->changed.notify_all();
      if (!manager->changed.wait(lock, stop, [&] { return manager->killed; })) return std::nullopt;
      return MenuBarServiceControl::AgentExit{};  // not the tray's child: it cannot tell the signal
    };
    // The first agent answers; the next one not before the test says.
    api_->script([this, manager](auto& api) {
      api.status_ = [this, manager]() -> MenuBarAgentStatus {
        std::lock_guard lock(manager->mutex);
        if (manager->killed) throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable);
        return runningStatus();
      };
    });
    sleeper_->gate();
    model().startPolling(10s);
    {
      std::unique_lock lock(manager->mutex);
      ASSERT_TRUE(manager->changed.wait_for(lock, 20s, [&] { return manager->watching; }));
      manager->killed = true;
      manager->changed.notify_all();
    }
    ASSERT_TRUE(pumpUntil([&] { return model().agentEnd().has_value(); }));
    EXPECT_EQ(model().agentEnd(), (MenuBarViewModel::AgentEnd{true, "it was ended by signal 9 (Killed)", true}));
    executor_.runPending();
    const MenuBarViewModel::ServiceSummary summary = model().serviceSummary();
    EXPECT_EQ(summary.phase, MenuBarViewModel::SharingPhase::failed);
    EXPECT_EQ(summary.note, "Sharing stopped after an error: it was ended by signal 9 (Killed) The service manager "
                            "will start it again shortly.");

    api_->script([this](auto& api) { api.status_ = [this] { return runningStatus(); }; });
    wait(model().refresh());
    EXPECT_EQ(model().notice(), (MenuBarNotice{"The service manager started the agent again after it stopped: it was "
                                               "ended by signal 9 (Killed)",
                                               false}));
  }
}

// On a loaded machine the manager has started the next agent, and it answers, by the time the tray
// asks after telling the end: the views then say it runs under its service, with the poll an hour
// away, not that it was started apart from it (the service state the end was told with).
TEST_F(MenuBarServiceTest, AnAgentThatAnswersAtOnceAfterAnEndIsShownUnderItsService) {
  using Account = MenuBarServiceControl::UnitAccount;
  struct Manager {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool watching = false;
    bool killed = false;
    bool restarted = false;  // the next agent answers
  };
  const auto manager = std::make_shared<Manager>();
  struct ReleaseAtEnd {
    std::shared_ptr<Manager> manager;
    ~ReleaseAtEnd() { manager->changed.notify_all(); }
  } releaseAtEnd{manager};
  serviceState_ = State::running;
  dependencies_.service.unitAccount = [this, manager]() -> std::optional<Account> {
    std::lock_guard lock(manager->mutex);
    if (!manager->killed) return Account{true, false, 42};
    if (manager->restarted) return Account{true, false, 43};
    serviceState_ = State::failed;  // waiting to start the agent again
    return Account{false, true, 0};
  };
  dependencies_.service.unitFailure = [this] {
    return MenuBarServiceControl::UnitFailure{"it was ended by signal 9 (Killed)", serviceState_ == State::failed};
  };
  dependencies_.service.runningAgent = [manager](const AgentSetupPaths&) -> std::optional<int> {
    std::lock_guard lock(manager->mutex);
    if (!manager->killed) return 42;
    if (manager->restarted) return 43;
    return std::nullopt;
  };
  dependencies_.service.awaitAgentEnd = [manager](const AgentSetupPaths&, int agent, std::stop_token stop)
      -> std::optional<MenuBarServiceControl::AgentExit> {
    std::unique_lock lock(manager->mutex);
    manager->watching = true;
    manager->changed.notify_all();
    if (!manager->changed.wait(lock, stop, [&] { return agent == 42 && manager->killed; })) return std::nullopt;
    return MenuBarServiceControl::AgentExit{};
  };
  // After the kill the next agent, started by the manager, answers the first status asked.
  api_->script([this, manager](auto& api) {
    api.status_ = [this, manager]() -> MenuBarAgentStatus {
      std::lock_guard lock(manager->mutex);
      if (manager->killed && !manager->restarted) {
        manager->restarted = true;
        serviceState_ = State::running;
      }
      return runningStatus();
    };
  });
  sleeper_->gate();
  model().startPolling(1h);
  {
    std::unique_lock lock(manager->mutex);
    ASSERT_TRUE(manager->changed.wait_for(lock, 20s, [&] { return manager->watching; }));
    manager->killed = true;
    manager->changed.notify_all();
  }
  ASSERT_TRUE(pumpUntil([&] { return model().notice().has_value(); }));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"The service manager started the agent again after it stopped: it was "
                                             "ended by signal 9 (Killed)",
                                             false}));
  EXPECT_TRUE(pumpUntil([&] { return model().agentServiceState() == State::running; }));
  const MenuBarViewModel::ServiceSummary summary = model().serviceSummary();
  EXPECT_EQ(summary.phase, MenuBarViewModel::SharingPhase::running);
  EXPECT_EQ(summary.note, std::nullopt);
}

TEST_F(MenuBarServiceTest, AServiceFailureNoticeClearsOnceTheAgentAnswersAgain) {
  serviceState_ = State::notInstalled;
  installFailure_ = "systemctl enable: 1";
  api_->script([](auto& api) {
    api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  });
  wait(model().installAgent());
  const MenuBarNotice failure{"Couldn't start sharing: systemctl enable: 1", true};
  EXPECT_EQ(model().notice(), failure);
  wait(model().refresh());  // still no agent: the failure stays
  EXPECT_EQ(model().notice(), failure);

  api_->script([this](auto& api) { api.status_ = [this] { return runningStatus(); }; });
  wait(model().refresh());
  EXPECT_EQ(model().notice(), std::nullopt);

  // Other notices are not the refresh's to clear.
  wait(model().revokeDevice(device("P", 1)));
  const auto revoked = model().notice();
  wait(model().refresh());
  EXPECT_EQ(model().notice(), revoked);
}

// The reason a failed start gives is the started agent's own: a line written since the start, in
// the agent's words without its time and name.
TEST(MenuBarServiceControlLog, TheLastLineSinceTheStartWithoutTheAgentsPrefix) {
  testing::TemporaryFolder home;
  const AgentSetupPaths paths{home / "support", home.path(), home / "logs"};
  const MenuBarServiceControl control = MenuBarServiceControl::live();
  EXPECT_EQ(control.logSize(paths), 0u);
  EXPECT_EQ(control.lastLogLine(paths, 0), std::nullopt);
  const std::string earlier = "2026-12-16T09:00:00.000Z KestrovaAgent: serving\n";
  home.write("logs/agent.log", earlier);
  const std::uint64_t start = control.logSize(paths);
  EXPECT_EQ(start, earlier.size());
  EXPECT_EQ(control.lastLogLine(paths, start), std::nullopt);  // nothing said since
  struct Case {
    const char* written;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"2026-12-16T09:30:00.123Z KestrovaAgent: Failed to bind LAN API on 0.0.0.0:18783: Address already in use\n\n",
       "Failed to bind LAN API on 0.0.0.0:18783: Address already in use"},
      {"KestrovaAgent error: another agent (pid 7) is already running\n", "another agent (pid 7) is already running"},
      {"==12==ERROR: AddressSanitizer: heap-use-after-free\n", "==12==ERROR: AddressSanitizer: heap-use-after-free"},
      {"   \n", std::nullopt},
  };
  for (const auto& c : cases) {
    home.write("logs/agent.log", earlier + c.written);
    EXPECT_EQ(control.lastLogLine(paths, start), c.expected) << c.written;
  }
  // A log started afresh since (shorter than where the start was): read from its beginning.
  home.write("logs/agent.log", "x\n");
  EXPECT_EQ(control.lastLogLine(paths, start), "x");
}

}  // namespace menu_bar_view_model_service_test
}  // namespace kestrova
