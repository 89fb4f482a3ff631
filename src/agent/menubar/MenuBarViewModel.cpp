#include "agent/menubar/MenuBarViewModel.h"

#include <algorithm>

#include "agent/common/SelectedRoots.h"
#include "agent/menubar/LiveMenuBarSystemActions.h"
#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/MenuBarDesktopText.h"
#include "agent/menubar/MenuBarServiceText.h"
#include "agent/menubar/MenuBarText.h"
#include "platform/network/LocalNetworkAddresses.h"

namespace kestrova {

namespace {

std::vector<AgentPairedDevicePayload> listedDevices(std::vector<AgentPairedDevicePayload> devices) {
  std::erase_if(devices, [](const AgentPairedDevicePayload& device) { return device.revokedAt.has_value(); });
  std::stable_sort(devices.begin(), devices.end(),
                   [](const auto& left, const auto& right) { return left.pairedAt > right.pairedAt; });
  return devices;
}

}  // namespace

MenuBarViewModel::Dependencies MenuBarViewModel::Dependencies::live(MenuBarExecutor& mainExecutor) {
  Dependencies dependencies;
  dependencies.configuration = MenuBarConfiguration::live();
  dependencies.api = std::make_shared<MenuBarAgentClient>(dependencies.configuration,
                                                          std::make_shared<BlockingHTTPClient>());
  dependencies.system = std::make_shared<LiveMenuBarSystemActions>(LiveMenuBarSystemActions::liveOptions());
  dependencies.mainExecutor = &mainExecutor;
  dependencies.sleeper = std::make_shared<BootClockMenuBarSleeper>();
  dependencies.service = MenuBarServiceControl::live();
  dependencies.now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
  dependencies.lanIPv4 = [] { return LocalNetworkAddresses::currentIPv4(); };
  dependencies.setupPaths = [] { return AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory()); };
  dependencies.defaults = UserDefaults::suite(defaultsSuiteName);
  dependencies.applicationBuild = MenuBarBrand::applicationBuild();
  dependencies.runsFromInstallPrefix = MenuBarBrand::runsFromInstallPrefix();
  return dependencies;
}

AgentSetupOptions MenuBarViewModel::setupOptions() {
  AgentSetupOptions options;
  options.httpPort = 18783;
  options.httpsPort = 18784;
  options.upnp = true;
  options.preventIdleSleep = true;
  options.maxDepth = 3;
  options.publicEndpoints = {};
  options.relayBaseURL = AgentSetupOptions::defaultRelayBaseURL();
  return options;
}

MenuBarViewModel::MenuBarViewModel(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  agentServiceState_ = dependencies_.service.state();
  loginItemStatus_ = dependencies_.system->loginItemStatus();
  workers_ = std::make_unique<MenuBarWorkerPool>(std::max<std::size_t>(dependencies_.workerCount, 1));
}

MenuBarViewModel::~MenuBarViewModel() {
  *alive_ = false;
  closing_.request_stop();
  if (pairingRequest_) pairingRequest_->request_stop();
  workers_->close();
}

void MenuBarViewModel::observe(std::function<void()> willChange) { observers_.push_back(std::move(willChange)); }

void MenuBarViewModel::willChange() {
  for (const auto& observer : observers_) observer();
}

std::future<void> MenuBarViewModel::launch(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  workers_->submit([work = std::move(work), done] {
    try {
      work();
    } catch (const Closing&) {
    }
    done->set_value();
  });
  return future;
}

std::optional<std::string> MenuBarViewModel::agentVersion() const {
  if (!status_ || !status_->agent || !status_->agent->version) return std::nullopt;
  std::string text = *status_->agent->version;
  if (status_->agent->gitCommit) text += " (" + *status_->agent->gitCommit + ")";
  return formatted(MenuBarText::agentVersion, {text});
}

bool MenuBarViewModel::launchAtLogin() const {
  return loginItemStatus_ == MenuBarLoginItemStatus::enabled || loginItemStatus_ == MenuBarLoginItemStatus::requiresApproval;
}

bool MenuBarViewModel::needsServiceSetup() const {
  const ServiceSummary summary = serviceSummary();
  return summary.offersStart || summary.phase == SharingPhase::needsApproval;
}

bool MenuBarViewModel::agentAnswers() const { return status_.has_value(); }

bool MenuBarViewModel::sharingRuns() const {
  return agentAnswers() && (agentServiceState_ == AgentService::State::running ||
                            agentServiceState_ == AgentService::State::unavailable);
}

MenuBarViewModel::ServiceSummary MenuBarViewModel::serviceSummary() const {
  using State = AgentService::State;
  using Tone = ServiceSummary::Tone;
  using Phase = SharingPhase;
  const auto summary = [](Phase phase, std::string title, std::string headline, std::optional<std::string> note,
                          Tone tone, bool offersStart) {
    return ServiceSummary{phase, std::move(title), std::move(headline), std::move(note), tone, offersStart};
  };
  const std::string stopped = formatted(MenuBarText::stopped);
  if (agentServiceState_ == State::needsApproval) {
    return summary(Phase::needsApproval, state_.title(), formatted(MenuBarText::allowInSystemSettings), std::nullopt,
                   Tone::warning, false);
  }
  // An agent that answers, even with a complaint, was set up and runs, whether the service
  // manager, a terminal or another session started it: starting another would only fail on its
  // state folder.
  if (agentAnswers()) {
    std::optional<std::string> how;
    if (agentServiceState_ == State::unavailable) {
      how = std::string(rawValue(MenuBarDesktopText::noUserServiceManager));
    } else if (agentServiceState_ != State::running) {
      how = std::string(rawValue(MenuBarDesktopText::runsOutsideService));
    }
    return summary(Phase::running, state_.title(), formatted(MenuBarText::runningInBackground), how, Tone::good, false);
  }
  if (agentStarting_) {
    const std::string starting(rawValue(MenuBarDesktopText::starting));
    return summary(Phase::starting, starting, starting, std::string(rawValue(MenuBarDesktopText::startingDetail)),
                   Tone::neutral, false);
  }
  // Another program holds the port: what the user must do first, whatever the service did. A service
  // manager restarting the agent reads running for a moment before each start fails on the port.
  if (const auto* attention = std::get_if<MenuBarAgentState::NeedsAttention>(&state_.value)) {
    if (std::holds_alternative<MenuBarAgentIssue::PortTaken>(attention->issue.value) ||
        std::holds_alternative<MenuBarAgentIssue::OtherSetupsAgent>(attention->issue.value)) {
      return summary(Phase::blocked, state_.title(), state_.title(), attention->issue.detail(dependencies_.now()),
                     Tone::warning, true);
    }
  }
  const bool endedInFailure = agentEnd_ && agentEnd_->failed;
  // An agent holds the state folder and does not answer: neither stopped nor to be started again.
  // One the manager has started in place of an agent that just failed has yet to be seen: the
  // failure is what is known.
  if (unresponsiveAgent_ || (agentServiceState_ == State::running && !endedInFailure)) {
    const std::string title(rawValue(MenuBarDesktopText::notResponding));
    if (unresponsiveAgent_ || !std::holds_alternative<MenuBarAgentState::Checking>(state_.value)) {
      std::optional<std::string> note;
      if (unresponsiveAgent_) note = formatted(MenuBarDesktopText::agentNotAnswering, std::to_string(*unresponsiveAgent_));
      return summary(Phase::unresponsive, title, formatted(MenuBarText::agentNotResponding), note, Tone::warning, false);
    }
  }
  if (std::holds_alternative<MenuBarAgentState::Checking>(state_.value)) {
    return summary(Phase::checking, state_.title(), formatted(MenuBarText::checking), std::nullopt, Tone::neutral, false);
  }
  if (const auto* attention = std::get_if<MenuBarAgentState::NeedsAttention>(&state_.value)) {
    // This setup's agent answers with a complaint it can tell: shown as it answers.
    return summary(Phase::running, state_.title(), state_.title(), attention->issue.detail(dependencies_.now()),
                   Tone::warning, false);
  }
  if (agentServiceState_ == State::failed || endedInFailure) {
    // A service manager that keeps starting a failing agent has the latest end, which may be
    // another than the one the tray saw.
    const bool managerTells = agentServiceState_ == State::failed && serviceFailureReason_;
    const std::optional<std::string> reason =
        !managerTells && endedInFailure && agentEnd_->reason ? agentEnd_->reason : serviceFailureReason_;
    std::string note = reason ? formatted(MenuBarDesktopText::serviceFailedWithReason, *reason)
                              : std::string(rawValue(MenuBarDesktopText::serviceFailed));
    const bool restarting = (agentEnd_ && agentEnd_->restartPending) || serviceRestartPending_;
    if (restarting) note += " " + std::string(rawValue(MenuBarDesktopText::serviceRestarting));
    const std::string failed(rawValue(MenuBarDesktopText::failed));
    return summary(Phase::failed, failed, failed, note, Tone::warning, true);
  }
  if (agentServiceState_ == State::notInstalled || std::holds_alternative<MenuBarAgentState::NotSetUp>(state_.value)) {
    const std::string notSetUp = formatted(MenuBarText::notSetUpYet);
    return summary(Phase::notSetUp, notSetUp, notSetUp, std::string(rawValue(MenuBarServiceText::sharingNotSetUp)),
                   Tone::warning, true);
  }
  return summary(Phase::stopped, stopped, stopped, std::string(rawValue(MenuBarDesktopText::sharingStopped)),
                 Tone::warning, true);
}

MenuBarAgentState MenuBarViewModel::shownState() const {
  using Phase = SharingPhase;
  switch (serviceSummary().phase) {
    case Phase::running:
    case Phase::blocked:
      return state_;
    case Phase::checking:
    case Phase::starting:
      return MenuBarAgentState{MenuBarAgentState::Checking{}};
    case Phase::unresponsive:
    case Phase::needsApproval:
      return MenuBarAgentState{MenuBarAgentState::NeedsAttention{{MenuBarAgentIssue::UnexpectedResponse{}}}};
    case Phase::failed:
    case Phase::stopped:
      return MenuBarAgentState{MenuBarAgentState::Stopped{}};
    case Phase::notSetUp:
      return MenuBarAgentState{MenuBarAgentState::NotSetUp{}};
  }
  return state_;
}

void MenuBarViewModel::setAgentServiceState(AgentService::State state) {
  change(agentServiceState_, state);
  setServiceFailure(failureReasonFor(state));
}

void MenuBarViewModel::showLogs() {
  const std::filesystem::path& folder = dependencies_.configuration.logDirectory;
  if (dependencies_.system->openLogDirectory(folder)) return;
  change(notice_, MenuBarNotice{formatted(MenuBarDesktopText::logsAreIn, folder.string()), false});
}

MenuBarServiceControl::UnitFailure MenuBarViewModel::failureReasonFor(AgentService::State state) const {
  if (state != AgentService::State::failed) return {};
  // The service manager's own account of the end, which no unrelated log line can stand in for.
  if (dependencies_.service.unitFailure) return dependencies_.service.unitFailure();
  if (!dependencies_.service.lastLogLine) return {};
  return {dependencies_.service.lastLogLine(dependencies_.setupPaths(), 0), false};
}

void MenuBarViewModel::setServiceFailure(const MenuBarServiceControl::UnitFailure& failure) {
  change(serviceFailureReason_, failure.reason);
  change(serviceRestartPending_, failure.restartPending);
}

bool MenuBarViewModel::agentKnownStopped(const AgentSetupPaths& paths) const {
  if (!dependencies_.service.runningAgent) return true;
  return !dependencies_.service.runningAgent(paths).has_value();
}

std::future<void> MenuBarViewModel::refresh() {
  return launch([this] { refreshNow(); });
}

std::future<void> MenuBarViewModel::refreshDevices() {
  return launch([this] { refreshDevicesNow(); });
}

MenuBarViewModel::AgentProbe MenuBarViewModel::refreshNow() {
  const std::uint64_t number = ++refreshesBegun_;
  std::optional<MenuBarStatusOutcome> outcome;
  try {
    outcome = dependencies_.api->status();
  } catch (const MenuBarAgentError& failure) {
    outcome = failure;
  } catch (const std::exception&) {
    outcome = MenuBarAgentError::of(MenuBarAgentError::Case::invalidResponse);
  }
  std::optional<AgentLocalOverviewPayload> overview;
  if (std::holds_alternative<MenuBarAgentStatus>(*outcome)) {
    try {
      overview = dependencies_.api->overview();
    } catch (const std::exception&) {
    }
    refreshDevicesNow();
  }
  const std::vector<std::string> lanIPv4 = dependencies_.lanIPv4();
  const std::optional<std::vector<MenuBarRootRow>> unserved = rowsNotServed(*outcome);
  // No answer in transport while an agent of this setup holds its state folder: it runs, frozen.
  std::optional<int> silentAgent;
  if (const auto* failure = std::get_if<MenuBarAgentError>(&*outcome);
      failure && failure->errorCase() == MenuBarAgentError::Case::unreachable && dependencies_.service.runningAgent) {
    silentAgent = dependencies_.service.runningAgent(dependencies_.setupPaths());
  }
  onMain([&] {
    if (number < newestRefreshApplied_) return;
    newestRefreshApplied_ = number;
    change(unresponsiveAgent_, silentAgent);
    apply(*outcome, overview, lanIPv4);
    if (unserved) change(roots_, *unserved);
  });
  return probeOf(*outcome);
}

void MenuBarViewModel::refreshDevicesNow() {
  std::vector<AgentPairedDevicePayload> devices;
  try {
    devices = listedDevices(dependencies_.api->devices());
  } catch (const std::exception&) {
  }
  onMain([&] { change(devices_, std::move(devices)); });
}

void MenuBarViewModel::apply(const MenuBarStatusOutcome& statusResult,
                             const std::optional<AgentLocalOverviewPayload>& overview,
                             const std::vector<std::string>& lanIPv4) {
  MenuBarAgentState state = MenuBarStatusInterpreter::state(statusResult, dependencies_.now());
  // Neither status route is known on the port (the client has asked both): not an agent at all.
  if (const auto* failure = std::get_if<MenuBarAgentError>(&statusResult);
      failure && failure->errorCase() == MenuBarAgentError::Case::notSupported) {
    state = MenuBarAgentState{MenuBarAgentState::NeedsAttention{
        {MenuBarAgentIssue::PortTaken{dependencies_.configuration.agentHTTPPort}}}};
  }
  // A token refused while no agent of this setup runs: the agent that refused it is another's.
  if (const auto* failure = std::get_if<MenuBarAgentError>(&statusResult);
      failure && failure->errorCase() == MenuBarAgentError::Case::unauthorized && dependencies_.service.runningAgent &&
      agentKnownStopped(dependencies_.setupPaths())) {
    state = MenuBarAgentState{MenuBarAgentState::NeedsAttention{
        {MenuBarAgentIssue::OtherSetupsAgent{dependencies_.configuration.agentHTTPPort}}}};
  }
  // An agent that shares no folder yet has no snapshot to make: it runs, and the empty folder list
  // says the rest. Only its overview can tell that apart from a snapshot that went missing.
  if (const auto* attention = std::get_if<MenuBarAgentState::NeedsAttention>(&state.value);
      attention && std::holds_alternative<MenuBarAgentIssue::SnapshotUnavailable>(attention->issue.value) && overview &&
      overview->roots.empty()) {
    state = MenuBarAgentState{MenuBarAgentState::Running{std::nullopt}};
  }
  // The status document counts every item of the snapshot, each folder's own included; the folder
  // rows count the items below their folders. The total shown is theirs, so the two add up.
  if (auto* running = std::get_if<MenuBarAgentState::Running>(&state.value); running && overview) {
    if (const auto total = MenuBarRootRows::itemTotal(*overview)) running->itemCount = total;
  }
  // An index that cannot write leaves the agent answering while nothing it serves moves on: the
  // status document may be unwritable too, so only the overview can tell.
  if (overview && overview->indexError &&
      (std::holds_alternative<MenuBarAgentState::Running>(state.value) ||
       std::holds_alternative<MenuBarAgentState::DiskLow>(state.value))) {
    state = MenuBarAgentState{MenuBarAgentState::NeedsAttention{{MenuBarAgentIssue::IndexNotSaved{*overview->indexError}}}};
  }
  change(state_, std::move(state));
  const auto* status = std::get_if<MenuBarAgentStatus>(&statusResult);
  change(status_, status ? std::optional<MenuBarAgentStatus>(*status) : std::nullopt);
  if (status) {
    std::vector<MenuBarRootRow> rows = MenuBarRootRows::rows(*status, overview);
    if (overview) {
      // The user's own edits win until the agent has read the roots file again.
      const auto listed = [&rows](const std::string& key) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const MenuBarRootRow& row) { return standardizedFolderPath(row.path) == key; });
      };
      std::erase_if(stoppedRoots_, [&](const std::string& key) { return !listed(key); });
      std::erase_if(rows, [&](const MenuBarRootRow& row) {
        return std::find(stoppedRoots_.begin(), stoppedRoots_.end(), standardizedFolderPath(row.path)) != stoppedRoots_.end();
      });
      std::erase_if(pendingRoots_, [&](const MenuBarRootRow& row) { return listed(standardizedFolderPath(row.path)); });
      rows.insert(rows.end(), pendingRoots_.begin(), pendingRoots_.end());
      // The total is that of the rows shown, so a folder just stopped leaves both at once.
      const auto* running = std::get_if<MenuBarAgentState::Running>(&state_.value);
      if (running && MenuBarRootRows::itemTotal(*overview)) {
        std::int64_t total = 0;
        for (const auto& row : rows) {
          if (row.countsReported && row.itemCount) total += *row.itemCount;
        }
        if (running->itemCount != total) change(state_, MenuBarAgentState{MenuBarAgentState::Running{total}});
      }
    }
    change(roots_, std::move(rows));
    if (serviceFailureNotice_ && notice_ == serviceFailureNotice_) change(notice_, std::nullopt);
    serviceFailureNotice_.reset();
    // An agent answers again after one ended: the service manager's restart is told once.
    if (agentEnd_) {
      if (agentEnd_->failed && agentEnd_->restartPending && !isInstallingAgent_) {
        change(notice_, MenuBarNotice{formatted(MenuBarDesktopText::restartedByManager,
                                                agentEnd_->reason.value_or(std::string(rawValue(MenuBarDesktopText::endedUnexpectedly)))),
                                      false});
      }
      change(agentEnd_, std::nullopt);
    }
    change(agentStarting_, false);
  }
  // A code on show works only while its agent runs. One answer that comes late (the agent is busy,
  // the machine loaded) says nothing of that: only an agent known to have gone ends it.
  if (const auto* failure = std::get_if<MenuBarAgentError>(&statusResult);
      failure && (failure->errorCase() == MenuBarAgentError::Case::notSupported ||
                  (failure->errorCase() == MenuBarAgentError::Case::unreachable &&
                   agentKnownStopped(dependencies_.setupPaths())))) {
    endPairingWithTheAgent();
  }
  expireNotice();
  lanIPv4_ = lanIPv4;
  overview_ = overview;
  rebuildAddresses();
}

void MenuBarViewModel::endPairingWithTheAgent() {
  if (!std::holds_alternative<MenuBarPairingState::Invite>(pairing_.value) &&
      !std::holds_alternative<MenuBarPairingState::Ready>(pairing_.value)) {
    return;
  }
  if (pairingRequest_) pairingRequest_->request_stop();
  pairingRequest_.reset();
  setPairingFailed(std::string(rawValue(MenuBarDesktopText::agentStoppedWhilePairing)));
}

void MenuBarViewModel::expireNotice() {
  const Date now = dependencies_.now();
  if (notice_ != noticeSeen_) {
    noticeSeen_ = notice_;
    noticeSeenAt_ = now;
    return;
  }
  // Errors stay until what they report is over; progress stays while its operation runs.
  if (!notice_ || notice_->isError || isAddingFolder_ || isInstallingAgent_) return;
  if (now - noticeSeenAt_ < noticeLifetime) return;
  change(notice_, std::nullopt);
  noticeSeen_.reset();
}

void MenuBarViewModel::rebuildAddresses() {
  if (!status_) {
    change(addresses_, std::vector<MenuBarAddresses::AddressRow>{});
    return;
  }
  std::optional<std::int64_t> httpsPort;
  const std::optional<std::int64_t> overviewHTTPSPort = overview_ ? overview_->httpsPort : std::nullopt;
  if (status_->transport) {
    if (status_->transport->httpsRunning != false) httpsPort = status_->transport->httpsPort ? status_->transport->httpsPort : overviewHTTPSPort;
  } else {
    httpsPort = overviewHTTPSPort;
  }
  const std::int64_t httpPort =
      overview_ && overview_->httpPort ? *overview_->httpPort : dependencies_.configuration.agentHTTPPort;
  change(addresses_, MenuBarAddresses::rows(lanIPv4_, publicIPv4_, httpPort, httpsPort));
}

}  // namespace kestrova
