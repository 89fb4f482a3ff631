#include "agent/runtime/KestrovaAgentMain.h"

#include <unistd.h>

#include <iostream>

#include "agent/monitors/AgentInhibitorIdleSleepController.h"
#include "agent/monitors/SelectedRootFileEventMonitor.h"
#include "agent/common/AgentError.h"
#include "agent/runtime/AgentProviderSnapshotService.h"
#include "agent/runtime/AgentRuntime.h"
#include "agent/runtime/AgentStatusFile.h"
#include "agent/runtime/AgentValueReaders.h"
#include "agent/runtime/MenuBarLaunch.h"
#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupPaths.h"
#include "agent/setup/RelayEnroller.h"
#include "core/transport/DirectDeviceRegistry.h"

namespace kestrova {
namespace {

void runAgentRole(const AgentProcess& process) {
  const auto arguments = AgentRunConfig::expand(process.arguments, process.setupPaths);
  const AgentConfiguration configuration = AgentConfiguration::parse(
      arguments, AgentConfiguration::Defaults{process.setupPaths.support, process.defaultOriginDeviceID()});
  std::ostream& out = *process.standardOutput;

  if (configuration.mode == AgentMode::printMacDeviceID) {
    out << configuration.lanAPIMacDeviceID.value_or(configuration.cloudKitOriginDeviceID).rawValue() << "\n";
    out.flush();
    return;
  }
  for (const auto& warning : configuration.warnings) {
    process.logger->log("warning: " + warning, process.clock->now());
  }
  std::unique_ptr<AgentRoleModes> runtime;
  if (process.makeRuntime) runtime = process.makeRuntime(configuration, *process.logger);
  const auto requireRuntime = [&]() -> AgentRoleModes& {
    if (!runtime) throw AgentError::invalidArgument("agent runtime is unavailable");
    return *runtime;
  };

  switch (configuration.mode) {
    case AgentMode::run: requireRuntime().runForever(); break;
    case AgentMode::once: requireRuntime().tickOnce(); break;
    case AgentMode::status: AgentStatusFile::print(configuration.stateDirectory, out); break;
    case AgentMode::authorizeRoot: requireRuntime().authorizeRoot(out); break;
    case AgentMode::printMacDeviceID: break;  // handled above
  }
}

}  // namespace

int KestrovaAgentMain::run(const AgentProcess& process) {
  try {
    if (MenuBarLaunch::shouldRunMenuBar(process.arguments, process.bundlePath)) {
      throw AgentError::menuBarRoleUnavailable();
    }
    runAgentRole(process);
    return 0;
  } catch (const std::exception& failure) {
    process.writeStandardError(std::string("KestrovaAgent error: ") + failure.what() + "\n");
  } catch (...) {
    process.writeStandardError("KestrovaAgent error: unknown failure\n");
  }
  return 1;
}

AgentProcess AgentProcess::current(int argc, char** argv) {
  AgentProcess process;
  for (int index = 1; index < argc; ++index) process.arguments.emplace_back(argv[index]);
  // An executable here never sits in an application bundle, so only "--menu-bar" picks that role.
  process.bundlePath = "";
  process.setupPaths = AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory());
  process.standardOutput = &std::cout;
  process.writeStandardError = [](std::string_view line) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  };
  process.logger = &AgentLogLimiter::shared();
  process.clock = &SystemClock::shared();
  // Readers load the registry on every request from the server's threads; only the process-wide
  // logger outlives them all.
  DirectDeviceRegistry::setDamageLog([](std::string_view message) {
    AgentLogLimiter::shared().log(message, "paired-devices-damaged", SystemClock::shared().now());
  });
  process.defaultOriginDeviceID = &AgentValueReaders::defaultCloudKitOriginDeviceID;
  process.makeRuntime = [](const AgentConfiguration& configuration, AgentLogLimiter& logger) {
    AgentRuntimeEnvironment environment;
    environment.idleSleepController = AgentInhibitorIdleSleepController::system(configuration.preventIdleSleep, logger);
    environment.fileEventMonitors = std::make_shared<SelectedRootFileEventMonitorFactory>(&logger);
    environment.loginManager = &LoginManager::system;
    environment.networkPathMonitor = AgentNetworkPathObserver::rtnetlink();
    environment.services.snapshots =
        std::make_shared<AgentProviderSnapshotService>(configuration, logger, SystemClock::shared());
    // A revoked bridge token: the setup enrols again and rewrites its own run configuration (only
    // one it made for this tunnel), then the user service starts the agent anew from it.
    environment.relayRecovery.reenroll = [](const std::string& runningTunnelID, Date now) {
      return AgentSetup::recoverRevokedRelay(AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory()),
                                             runningTunnelID, RelayEnroller::live(), now);
    };
    environment.relayRecovery.restartAgent = [] { AgentService::restart(); };
    return std::make_unique<AgentRuntime>(configuration, logger, std::move(environment));
  };
  return process;
}

}  // namespace kestrova
