// The polling loop and the agent service's installation, restarts and takeover.

#include <algorithm>
#include <filesystem>

#include "agent/menubar/MenuBarDesktopText.h"
#include "agent/menubar/MenuBarServiceText.h"
#include "agent/menubar/MenuBarText.h"
#include "agent/menubar/MenuBarViewModel.h"
#include "agent/server/LanAPIAgentBuildPayload.h"

namespace kestrova {

namespace {

constexpr auto pauseBeforeRefresh = std::chrono::seconds(2);
constexpr auto answerPollInterval = std::chrono::milliseconds(250);
// How often the watch looks for an agent while none runs, and asks one that has just started.
constexpr auto agentLookInterval = std::chrono::milliseconds(500);
// How long the views wait for the service manager's account of an end its agent has already
// made before they say what is known without it; and how long that account is waited for at all.
constexpr auto unitSettleLimit = std::chrono::seconds(3);
constexpr auto unitAccountLimit = std::chrono::seconds(60);
constexpr auto unitAccountInterval = std::chrono::milliseconds(100);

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
  if (dependencies_.service.runningAgent && dependencies_.service.awaitAgentEnd) launch([this] { watchAgent(); });
}

void MenuBarViewModel::waitQuietly(std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, closing_.get_token(), duration, [] { return false; });
}

void MenuBarViewModel::watchAgent() {
  const MenuBarServiceControl& service = dependencies_.service;
  bool sawNone = false;
  while (!closing_.stop_requested()) {
    const AgentSetupPaths paths = dependencies_.setupPaths();
    // What the service manager says of its agent while it runs, to tell its account of the end
    // from what it said before. Read first: a slow answer between finding the agent and watching
    // it would let an end made meanwhile go unseen.
    const std::optional<MenuBarServiceControl::UnitAccount> before =
        service.unitAccount ? service.unitAccount() : std::nullopt;
    const std::uint64_t startsBefore = startsWithNoAgent_.load();
    const std::optional<int> agent = service.runningAgent(paths);
    if (!agent) {
      sawNone = true;
      waitQuietly(agentLookInterval);
      continue;
    }
    // An agent that came after none ran answers only once it has started: it shows as starting. One
    // that answers already (the manager restarted it before the tray asked after the last end) is
    // followed too, for the service state: the one the end was told with would stay on show.
    if (sawNone) {
      sawNone = false;
      const bool follow = onMain([&] {
        if (isInstallingAgent_) return false;
        if (!status_) change(agentStarting_, true);
        return true;
      });
      if (follow) launch([this] { followStartingAgent(); });
    }
    const std::optional<MenuBarServiceControl::AgentExit> exit = service.awaitAgentEnd(paths, *agent, closing_.get_token());
    if (!exit) {
      waitQuietly(agentLookInterval);  // this kernel cannot watch it
      continue;
    }
    // Whatever began before the end was known may have seen the agent answer: none of it may
    // undo the end.
    const std::uint64_t number = ++refreshesBegun_;
    reportAgentEnd(*exit, *agent, before, number, startsBefore);
    sawNone = true;
  }
}

void MenuBarViewModel::followStartingAgent() {
  const auto deadline = std::chrono::steady_clock::now() + dependencies_.startAnswerLimit;
  while (!closing_.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    refreshNow();
    if (!onMain([&] { return agentStarting_ && !status_; })) break;
    waitQuietly(agentLookInterval);
  }
  // The service manager that started it again has it running now.
  const AgentService::State serviceState = dependencies_.service.state();
  const MenuBarServiceControl::UnitFailure serviceReason = failureReasonFor(serviceState);
  onMain([&] {
    change(agentStarting_, false);
    change(agentServiceState_, serviceState);
    setServiceFailure(serviceReason);
  });
}

void MenuBarViewModel::reportAgentEnd(const MenuBarServiceControl::AgentExit& exit, int agent,
                                      const std::optional<MenuBarServiceControl::UnitAccount>& before,
                                      std::uint64_t refreshNumber, std::uint64_t startsBefore) {
  const MenuBarServiceControl& service = dependencies_.service;
  // The process has ended; the service manager that ran it records that a moment later, and on a
  // loaded machine that moment can be long. Until it has, what it says is the end half-read.
  const bool managerRanIt = before && before->active && before->mainPID == agent && service.unitAccount;
  const auto accounted = [&] {
    const std::optional<MenuBarServiceControl::UnitAccount> now = service.unitAccount();
    return !now || now->settled || (now->mainPID != 0 && now->mainPID != before->mainPID);
  };
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  bool known = !managerRanIt || accounted();
  while (!known) {
    if (closing_.stop_requested() || std::chrono::steady_clock::now() - start >= unitAccountLimit) break;
    // The views say the end as far as it is known meanwhile, and are told again once it is whole.
    if (!told && std::chrono::steady_clock::now() - start >= unitSettleLimit) {
      publishAgentEnd(exit, refreshNumber, false, startsBefore);
      told = true;
    }
    waitQuietly(unitAccountInterval);
    known = accounted();
  }
  publishAgentEnd(exit, refreshNumber, managerRanIt && known, startsBefore);
  refreshNow();
}

void MenuBarViewModel::publishAgentEnd(const MenuBarServiceControl::AgentExit& exit, std::uint64_t refreshNumber,
                                       bool accountedByManager, std::uint64_t startsBefore) {
  const MenuBarServiceControl& service = dependencies_.service;
  const AgentService::State serviceState = service.state();
  // The manager has its account of the end, so a unit that runs now runs the next agent, started in
  // this one's place: on a machine loaded long enough that happens before the tray reads it. Only
  // the manager's record of the last end then says how this one went.
  const bool restartedSince =
      accountedByManager && !exit.onRequest && serviceState == AgentService::State::running;
  const MenuBarServiceControl::UnitFailure unit =
      restartedSince && service.unitFailure ? service.unitFailure() : failureReasonFor(serviceState);
  AgentEnd end;
  // A manager restarts only an agent that failed.
  end.failed = !exit.onRequest || serviceState == AgentService::State::failed || restartedSince;
  end.reason = exit.reason ? exit.reason : unit.reason;
  end.restartPending = unit.restartPending || restartedSince;
  onMain([&] {
    // An agent that answered after the end (one started again since) makes this end history; so
    // does a start that found this agent gone, whose own outcome (a failure, say) is the newer.
    if (refreshNumber < newestRefreshApplied_ && status_) return;
    if (startsWithNoAgent_.load() != startsBefore) return;
    newestRefreshApplied_ = std::max(newestRefreshApplied_, refreshNumber);
    change(agentServiceState_, serviceState);
    setServiceFailure(unit);
    change(agentEnd_, std::optional<AgentEnd>(end));
    change(agentStarting_, false);
    change(unresponsiveAgent_, std::nullopt);
    change(status_, std::nullopt);
    change(state_, MenuBarAgentState{MenuBarAgentState::Stopped{}});
    endPairingWithTheAgent();
    rebuildAddresses();
  });
}

void MenuBarViewModel::pollingCycle(std::chrono::nanoseconds interval) {
  refreshNow();
  const AgentService::State serviceState = dependencies_.service.state();
  const MenuBarServiceControl::UnitFailure serviceReason = failureReasonFor(serviceState);
  onMain([&] {
    change(agentServiceState_, serviceState);
    setServiceFailure(serviceReason);
  });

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
  change(agentStarting_, true);
  change(agentEnd_, std::nullopt);
  return launch([this] { installNow(); });
}

// isInstallingAgent_ is already set by the caller, on the main thread, so that nothing can start a
// second takeover between the decision and the installation.
void MenuBarViewModel::installNow() {
  std::optional<std::string> failure;
  std::optional<AgentEnd> end;
  const AgentSetupPaths paths = dependencies_.setupPaths();
  const std::uint64_t logStart = logSizeNow(paths);
  MenuBarServiceControl::AgentEnded ended;
  try {
    // An agent of this setup that holds its state folder without answering would only make a
    // second one fail: it is told instead.
    const std::optional<int> holder =
        dependencies_.service.runningAgent ? dependencies_.service.runningAgent(paths) : std::nullopt;
    if (!holder) ++startsWithNoAgent_;
    if (holder && probeAgent() != AgentProbe::ours) {
      throw std::runtime_error(formatted(MenuBarDesktopText::agentRunsSilently, std::to_string(*holder)));
    }
    if (dependencies_.service.state() != AgentService::State::unavailable) {
      dependencies_.service.install(paths, dependencies_.installOptions);
      ended = serviceEnded();
    } else if (probeAgent() != AgentProbe::ours) {
      // Registering would only fail the same way: start the agent the service would have run.
      ended = dependencies_.service.startInBackground(paths, dependencies_.installOptions);
    }
    // The command's return says only that it ran: sharing has started once our agent answers.
    failure = awaitAnswer(paths, logStart, ended, &end, [this] { return probeAgent(); });
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const auto tell = [&] {
    const std::uint64_t number = ++refreshesBegun_;
    const AgentService::State serviceState = dependencies_.service.state();
    const MenuBarServiceControl::UnitFailure serviceReason = failureReasonFor(serviceState);
    onMain([&] {
      // Starting until the agent's answer is on show or the start has failed.
      if (failure) {
        // A failed start counts as a refresh: an answer read before it (the agent it found gone,
        // still running then) would otherwise undo it.
        newestRefreshApplied_ = std::max(newestRefreshApplied_, number);
        change(agentStarting_, false);
        change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotStartSharing, {*failure}), true});
      } else {
        // How a session's agent runs is said beside its state, for as long as it runs; an earlier
        // failure (another program on the port, say) is over.
        change(notice_, std::nullopt);
        serviceFailureNotice_.reset();
      }
      change(agentServiceState_, serviceState);
      setServiceFailure(serviceReason);
      if (end) {
        end->restartPending = serviceReason.restartPending;
        change(agentEnd_, end);
      }
    });
  };
  tell();
  pause(pauseBeforeRefresh);
  if (failure) {
    refreshNow();
  } else {
    // The start is followed until the views hold its agent's answer: the answer the wait saw is not
    // on show, and one refresh that runs into the client's time limit on a loaded machine would be
    // the last word until the next poll, which may be long in coming (or none is running).
    failure = awaitAnswer(paths, logStart, ended, &end, [this] { return showAnswer(); });
    // An agent that answers all but its overview runs all the same.
    if (failure && !end && onMain([&] { return status_.has_value(); })) failure.reset();
    if (failure) tell();
  }
  onMain([&] {
    change(isInstallingAgent_, false);
    change(agentStarting_, false);
    if (failure) serviceFailureNotice_ = notice_;
  });
}

MenuBarViewModel::AgentProbe MenuBarViewModel::probeOf(const MenuBarStatusOutcome& outcome) {
  // Only this setup's agent answers the status routes with this setup's tokens.
  const auto* failure = std::get_if<MenuBarAgentError>(&outcome);
  if (failure == nullptr) return AgentProbe::ours;
  using Case = MenuBarAgentError::Case;
  const Case problem = failure->errorCase();
  // Without a setup or a token no request went out: nothing is known to answer. A 503 is how this
  // agent answers while its first scan holds the index: not yet an answer, and no sign of another
  // program.
  if (problem == Case::unreachable || problem == Case::notSetUp || problem == Case::tokenMissing ||
      problem == Case::busy) {
    return AgentProbe::none;
  }
  return AgentProbe::other;
}

MenuBarViewModel::AgentProbe MenuBarViewModel::probeAgent() {
  try {
    dependencies_.api->status();
    return AgentProbe::ours;
  } catch (const MenuBarAgentError& failure) {
    return probeOf(failure);
  } catch (const std::exception&) {
    return AgentProbe::other;  // something answered, in a form this agent never sends
  }
}

MenuBarViewModel::AgentProbe MenuBarViewModel::showAnswer() {
  const AgentProbe seen = refreshNow();
  if (seen != AgentProbe::ours) return seen;
  // Applied, and not overtaken by a later refresh that saw otherwise.
  return onMain([&] { return status_.has_value() && overview_.has_value(); }) ? AgentProbe::ours : AgentProbe::none;
}

MenuBarServiceControl::AgentEnded MenuBarViewModel::serviceEnded() const {
  return [state = dependencies_.service.state] {
    const AgentService::State now = state();
    return now == AgentService::State::failed || now == AgentService::State::stopped;
  };
}

std::uint64_t MenuBarViewModel::logSizeNow(const AgentSetupPaths& paths) const {
  return dependencies_.service.logSize ? dependencies_.service.logSize(paths) : 0;
}

std::optional<std::string> MenuBarViewModel::awaitAnswer(const AgentSetupPaths& paths, std::uint64_t logStart,
                                                         const MenuBarServiceControl::AgentEnded& ended,
                                                         std::optional<AgentEnd>* endedWith,
                                                         const std::function<AgentProbe()>& ask) {
  const auto limit = dependencies_.startAnswerLimit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto attempts = limit / answerPollInterval + 1;
  bool otherAnswered = false;
  bool agentEnded = false;
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    const AgentProbe probe = ask();
    if (probe == AgentProbe::ours) return std::nullopt;
    otherAnswered = probe == AgentProbe::other;
    // An agent that has ended will not answer: its reason is known now, not at the deadline.
    if (ended && ended()) {
      agentEnded = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline || closing_.stop_requested()) break;
    pause(answerPollInterval);
  }
  const auto lastLine =
      dependencies_.service.lastLogLine ? dependencies_.service.lastLogLine(paths, logStart) : std::nullopt;
  const std::string port = std::to_string(dependencies_.configuration.agentHTTPPort);
  if (agentEnded) {
    // Asked to start, it ended: a failure, in its own last words where it left some.
    if (endedWith) *endedWith = AgentEnd{true, lastLine, false};
    if (lastLine) return formatted(MenuBarServiceText::agentEndedWithReason, {*lastLine});
    if (otherAnswered) return formatted(MenuBarServiceText::portTaken, {port});
    return std::string(rawValue(MenuBarServiceText::agentEnded));
  }
  if (otherAnswered) {
    if (lastLine) return formatted(MenuBarServiceText::portTakenWithReason, {port, *lastLine});
    return formatted(MenuBarServiceText::portTaken, {port});
  }
  const std::string seconds = std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count());
  if (lastLine) return formatted(MenuBarServiceText::noAnswerWithLastLine, {seconds, *lastLine});
  return formatted(MenuBarServiceText::noAnswerAfterStart, {seconds});
}

std::future<void> MenuBarViewModel::restartAgent() {
  return launch([this] {
    std::optional<std::string> failure;
    std::optional<AgentEnd> end;
    const AgentSetupPaths paths = dependencies_.setupPaths();
    const std::uint64_t logStart = logSizeNow(paths);
    MenuBarServiceControl::AgentEnded ended;
    try {
      if (dependencies_.service.state() != AgentService::State::unavailable) {
        dependencies_.system->restartAgent(dependencies_.configuration.launchAgentLabel);
        ended = serviceEnded();
      } else {
        // No service manager to ask: the agent holding the state folder goes, however it was
        // started, and the one the service would run takes its place.
        dependencies_.service.stopAgent(paths);
        ended = dependencies_.service.startInBackground(paths, dependencies_.installOptions);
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
      failure = awaitAnswer(paths, logStart, ended, &end, [this] { return probeAgent(); });
      onMain([&] {
        // "Restarting the agent…" ends with the restart, whichever way it went.
        if (failure) {
          change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotRestartAgent, {*failure}), true});
        } else if (notice_ && notice_->message == formatted(MenuBarText::restartingAgent)) {
          change(notice_, std::nullopt);
        }
      });
    }
    refreshNow();
    const AgentService::State serviceState = dependencies_.service.state();
    const MenuBarServiceControl::UnitFailure serviceReason = failureReasonFor(serviceState);
    onMain([&] {
      change(agentServiceState_, serviceState);
      setServiceFailure(serviceReason);
      if (end && !status_) {
        end->restartPending = serviceReason.restartPending;
        change(agentEnd_, end);
      }
      if (failure) serviceFailureNotice_ = notice_;
    });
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
