#include "agent/menubar/MenuBarViewModel.h"

#include <algorithm>

#include "agent/menubar/LiveMenuBarSystemActions.h"
#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/MenuBarText.h"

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
  dependencies.lanIPv4 = [] { return MenuBarAddresses::lanIPv4(MenuBarAddresses::currentInterfaces()); };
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
  if (agentServiceState_ == AgentService::State::running) return false;
  return !std::holds_alternative<MenuBarAgentState::Running>(state_.value) &&
         !std::holds_alternative<MenuBarAgentState::Checking>(state_.value);
}

void MenuBarViewModel::setAgentServiceState(AgentService::State state) { change(agentServiceState_, state); }

std::future<void> MenuBarViewModel::refresh() {
  return launch([this] { refreshNow(); });
}

std::future<void> MenuBarViewModel::refreshDevices() {
  return launch([this] { refreshDevicesNow(); });
}

void MenuBarViewModel::refreshNow() {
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
  onMain([&] { apply(*outcome, overview, lanIPv4); });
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
  change(state_, MenuBarStatusInterpreter::state(statusResult, dependencies_.now()));
  const auto* status = std::get_if<MenuBarAgentStatus>(&statusResult);
  change(status_, status ? std::optional<MenuBarAgentStatus>(*status) : std::nullopt);
  if (status) change(roots_, MenuBarRootRows::rows(*status, overview));
  lanIPv4_ = lanIPv4;
  overview_ = overview;
  rebuildAddresses();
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
