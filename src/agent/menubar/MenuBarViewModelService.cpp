// The polling loop and the agent service's installation, restarts and takeover.

#include <filesystem>

#include "agent/menubar/MenuBarServiceText.h"
#include "agent/menubar/MenuBarText.h"
#include "agent/menubar/MenuBarViewModel.h"
#include "agent/server/LanAPIAgentBuildPayload.h"

namespace kestrova {

namespace {

constexpr auto pauseBeforeRefresh = std::chrono::seconds(2);
constexpr auto answerPollInterval = std::chrono::milliseconds(250);

bool fileExists(const std::filesystem::path& file) {
  std::error_code failure;
  return std::filesystem::exists(file, failure);
}

}  // namespace

void MenuBarViewModel::startPolling(std::chrono::nanoseconds interval) {
  if (pollingStarted_) return;
  pollingStarted_ = true;
  launch([this, interval] {
    while (!closing_.stop_requested()) pollingCycle(interval);
  });
}

void MenuBarViewModel::pollingCycle(std::chrono::nanoseconds interval) {
  refreshNow();
  const AgentService::State serviceState = dependencies_.service.state();
  onMain([&] { change(agentServiceState_, serviceState); });

  const AgentSetupPaths paths = dependencies_.setupPaths();
  const bool scriptAgentFound = shouldTakeOverScriptInstall(paths);
  const bool takeOver = onMain([&] {
    if (agentServiceState_ != AgentService::State::running || approvedTakeoverAttempted_ || isInstallingAgent_ ||
        !scriptAgentFound) {
      return false;
    }
    approvedTakeoverAttempted_ = true;
    change(isInstallingAgent_, true);
    return true;
  });
  if (takeOver) installNow();

  restartOutdatedAgentIfNeeded(paths);
  pause(interval);
}

bool MenuBarViewModel::shouldTakeOverScriptInstall(const AgentSetupPaths& paths) const {
  return dependencies_.runsFromInstallPrefix && fileExists(paths.legacyLaunchAgentPlist());
}

std::future<void> MenuBarViewModel::installAgent() {
  change(isInstallingAgent_, true);
  return launch([this] { installNow(); });
}

// isInstallingAgent_ is already set by the caller, on the main thread, so that nothing can start a
// second takeover between the decision and the installation.
void MenuBarViewModel::installNow() {
  std::optional<std::string> failure;
  bool startedWithoutService = false;
  const AgentSetupPaths paths = dependencies_.setupPaths();
  try {
    if (dependencies_.service.state() != AgentService::State::unavailable) {
      dependencies_.service.install(paths, dependencies_.installOptions);
    } else if (!agentAnswersNow()) {
      // Registering would only fail the same way: start the agent the service would have run.
      dependencies_.service.startInBackground(paths, dependencies_.installOptions);
      startedWithoutService = true;
    }
    // The command's return says only that it ran: sharing has started once the agent answers.
    failure = awaitAnswer(paths);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const AgentService::State serviceState = dependencies_.service.state();
  onMain([&] {
    if (failure) {
      change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotStartSharing, {*failure}), true});
    } else if (startedWithoutService) {
      change(notice_, MenuBarNotice{std::string(rawValue(MenuBarServiceText::runsInBackground)), false});
    } else {
      change(notice_, std::nullopt);
    }
    change(agentServiceState_, serviceState);
  });
  pause(pauseBeforeRefresh);
  refreshNow();
  onMain([&] {
    change(isInstallingAgent_, false);
    if (failure) serviceFailureNotice_ = notice_;
  });
}

bool MenuBarViewModel::agentAnswersNow() {
  try {
    dependencies_.api->status();
    return true;
  } catch (const MenuBarAgentError& failure) {
    // Without a setup or a token no request went out: nothing is known to answer.
    using Case = MenuBarAgentError::Case;
    const Case problem = failure.errorCase();
    return problem != Case::unreachable && problem != Case::notSetUp && problem != Case::tokenMissing;
  } catch (const std::exception&) {
    return true;  // it answered, if with something the client could not read
  }
}

std::optional<std::string> MenuBarViewModel::awaitAnswer(const AgentSetupPaths& paths) {
  const auto limit = dependencies_.startAnswerLimit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto attempts = limit / answerPollInterval + 1;
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    if (agentAnswersNow()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline || closing_.stop_requested()) break;
    pause(answerPollInterval);
  }
  const std::string seconds = std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count());
  const auto lastLine = dependencies_.service.lastLogLine ? dependencies_.service.lastLogLine(paths) : std::nullopt;
  if (lastLine) return formatted(MenuBarServiceText::noAnswerWithLastLine, {seconds, *lastLine});
  return formatted(MenuBarServiceText::noAnswerAfterStart, {seconds});
}

std::future<void> MenuBarViewModel::restartAgent() {
  return launch([this] {
    std::optional<std::string> failure;
    const AgentSetupPaths paths = dependencies_.setupPaths();
    try {
      if (dependencies_.service.state() != AgentService::State::unavailable) {
        dependencies_.system->restartAgent(dependencies_.configuration.launchAgentLabel);
      } else {
        // No service manager to ask: the agent holding the state folder goes, however it was
        // started, and the one the service would run takes its place.
        dependencies_.service.stopAgent(paths);
        dependencies_.service.startInBackground(paths, dependencies_.installOptions);
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    onMain([&] {
      if (failure) {
        change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotRestartAgent, {*failure}), true});
      } else {
        change(notice_, MenuBarNotice{formatted(MenuBarText::restartingAgent), false});
        change(state_, MenuBarAgentState{MenuBarAgentState::Checking{}});
      }
    });
    pause(pauseBeforeRefresh);
    if (!failure) {
      if (auto silent = awaitAnswer(paths)) {
        failure = std::move(silent);
        onMain([&] { change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotRestartAgent, {*failure}), true}); });
      }
    }
    refreshNow();
    if (failure) onMain([&] { serviceFailureNotice_ = notice_; });
  });
}

void MenuBarViewModel::setLaunchAtLogin(bool enabled) {
  try {
    const MenuBarLoginItemStatus status = dependencies_.system->setLaunchAtLogin(enabled);
    change(loginItemStatus_, status);
    if (status == MenuBarLoginItemStatus::requiresApproval) {
      change(notice_, MenuBarNotice{formatted(MenuBarText::allowInLoginItems), false});
    } else {
      change(notice_, std::nullopt);
    }
  } catch (const std::exception& error) {
    change(loginItemStatus_, dependencies_.system->loginItemStatus());
    change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotChangeLoginItem, {std::string(error.what())}), true});
  }
}

std::future<void> MenuBarViewModel::migrateScriptInstallIfNeeded(const AgentSetupPaths& paths) {
  if (launchMigrationAttempted_) return launch([] {});
  return launch([this, paths] {
    if (!shouldTakeOverScriptInstall(paths)) return;
    const bool install = onMain([&] {
      if (launchMigrationAttempted_) return false;
      launchMigrationAttempted_ = true;
      if (agentServiceState_ == AgentService::State::running) approvedTakeoverAttempted_ = true;
      change(isInstallingAgent_, true);
      return true;
    });
    if (install) installNow();
  });
}

void MenuBarViewModel::restartOutdatedAgentIfNeeded(const AgentSetupPaths& paths) {
  struct Check {
    std::string agentBuild;
    AgentService::State serviceState;
  };
  const std::optional<Check> check = onMain([&]() -> std::optional<Check> {
    if (agentBuildChecked_) return std::nullopt;
    if (!status_ || !status_->agent || !status_->agent->build) return std::nullopt;
    agentBuildChecked_ = true;
    return Check{*status_->agent->build, agentServiceState_};
  });
  if (!check) return;

  const std::optional<std::string> applicationBuild =
      dependencies_.applicationBuild ? LanAPIAgentBuildPayload::acceptedValue(*dependencies_.applicationBuild)
                                     : std::nullopt;
  const bool registeredService =
      check->serviceState == AgentService::State::running && !fileExists(paths.legacyLaunchAgentPlist());
  if (!registeredService || !applicationBuild || check->agentBuild.empty() || applicationBuild->empty() ||
      check->agentBuild == *applicationBuild || !dependencies_.defaults) {
    return;
  }
  if (dependencies_.defaults->string(agentRestartedForBuildKey) == applicationBuild) return;
  // Remembered before the restart, so that an agent still reporting the old build after it (or a
  // tray started again) never restarts it a second time; a key that cannot be stored means no restart.
  try {
    dependencies_.defaults->setString(agentRestartedForBuildKey, *applicationBuild);
  } catch (const std::exception&) {
    return;
  }
  workers_->submit([restart = dependencies_.service.restart] {
    try {
      restart();
    } catch (const std::exception&) {
    }
  });
}

}  // namespace kestrova
