#include "agent/runtime/KestrovaAgentMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "agent/monitors/AgentInhibitorIdleSleepController.h"
#include "agent/monitors/SelectedRootFileEventMonitor.h"
#include "agent/common/AgentError.h"
#include "agent/common/AgentLogFile.h"
#include "agent/common/AgentStatus.h"
#include "agent/runtime/AgentBanner.h"
#include "agent/runtime/AgentLanAPIService.h"
#include "agent/runtime/AgentProviderSnapshotService.h"
#include "agent/runtime/AgentRuntime.h"
#include "agent/runtime/AgentStateLock.h"
#include "agent/runtime/AgentStatusFile.h"
#include "agent/runtime/AgentStopSignals.h"
#include "agent/runtime/AgentValueReaders.h"
#include "agent/runtime/AgentVersion.h"
#include "agent/runtime/MenuBarLaunch.h"
#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupPaths.h"
#include "agent/setup/RelayEnroller.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/WholeFile.h"
#include "platform/process/CommandRunner.h"
#include "platform/process/DescriptorLimit.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {
namespace {

// The parser refused an argument it does not know: the message and a pointer to the help.
class UnknownArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The status mode showed the status of an agent that is not running: the sentence that says so.
class StatusWriterStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The port after the last `option` in `arguments` (the one the parser keeps), read as the parser
// reads it; nothing when the option is not there.
std::optional<std::uint16_t> lastPortOption(const std::vector<std::string>& arguments, std::string_view option) {
  const auto found = std::find(arguments.rbegin(), arguments.rend(), option);
  if (found == arguments.rend()) return std::nullopt;
  size_t index = static_cast<size_t>(arguments.rend() - found) - 1;
  return AgentValueReaders::port(option, arguments, index);
}

constexpr std::string_view kFirstRunPortOptions[] = {"--lan-api-port", "--lan-api-https-port"};

bool asksFor(const std::vector<std::string>& arguments, std::string_view longForm, std::string_view shortForm = "") {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return argument == longForm || (!shortForm.empty() && argument == shortForm);
  });
}

// A stored configuration is never rewritten from the line: a port given beside "--first-run"
// that differs from the stored one holds for this run only, and the log says so.
void noteOneOffPorts(const AgentProcess& process, const std::vector<std::string>& arguments) {
  const auto configFile = process.setupPaths.support / "agent-config.json";
  std::vector<std::string> stored;
  try {
    stored = AgentRunConfig::read(configFile).arguments;
  } catch (const std::exception&) {
    return;  // the expansion reports it
  }
  for (const std::string_view option : kFirstRunPortOptions) {
    const auto given = lastPortOption(arguments, option);
    if (!given) continue;
    std::optional<std::uint16_t> kept;
    try {
      kept = lastPortOption(stored, option);
    } catch (const AgentError&) {
      // A stored value the parser refuses is reported by the parser.
    }
    if (kept == given) continue;
    process.logger->log("first run: " + configFile.string() + " is kept as it is; " + std::string(option) + " " +
                            std::to_string(*given) + " holds for this run only (stored: " +
                            (kept ? std::to_string(*kept) : std::string("none")) + ")",
                        process.clock->now());
  }
}

// "--log-file FILE" sends standard output and error to FILE before anything else happens, so that
// what a refused start says lands there too; the option goes, the rest stays as given.
std::vector<std::string> withLogFileTaken(const AgentProcess& process) {
  std::vector<std::string> arguments = process.arguments;
  for (auto option = std::find(arguments.begin(), arguments.end(), "--log-file"); option != arguments.end();
       option = std::find(arguments.begin(), arguments.end(), "--log-file")) {
    if (option + 1 == arguments.end()) throw AgentError::missingValue("--log-file");
    const std::filesystem::path file = *(option + 1);
    if (process.sendOutputTo) process.sendOutputTo(file);
    arguments.erase(option, option + 2);
  }
  return arguments;
}

// "--first-run" sets up what is missing, then stands for "--run-config" with the default file.
std::vector<std::string> withFirstRun(const AgentProcess& process, std::vector<std::string> arguments) {
  const auto flag = std::find(arguments.begin(), arguments.end(), "--first-run");
  if (flag == arguments.end()) return arguments;
  const AgentSetupOptions options = KestrovaAgentMain::firstRunSetupOptions(arguments);
  if (process.ensureFirstRunSetup && process.ensureFirstRunSetup(process.setupPaths, options)) {
    process.logger->log("first run: set up " + process.setupPaths.support.string() +
                            " (TLS identity, LAN API token, run configuration agent-config.json)",
                        process.clock->now());
  } else {
    noteOneOffPorts(process, arguments);
  }
  *flag = "--run-config";
  // A value after it would be taken as the file: the setup's file is the one meant.
  arguments.insert(flag + 1, (process.setupPaths.support / "agent-config.json").string());
  return arguments;
}

std::optional<AgentStatus> readStatus(const std::filesystem::path& stateDirectory) {
  try {
    return AgentStatus::decode(WholeFile::read(AgentStatusFile::location(stateDirectory)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A folder the agent writes that takes no new file would let it announce that it serves while
// every scan, status write or pairing fails: it stops before the banner instead, as a fresh setup
// there does. The folders: the state folder, the snapshot folder and the device registry's. One
// still missing is left to be made (and its failure reported) by whoever makes it.
void requireWritableStateFolders(const AgentConfiguration& configuration) {
  std::vector<std::filesystem::path> folders{configuration.stateDirectory,
                                             configuration.providerSnapshotDirectoryOrDefault()};
  if (configuration.lanAPIDeviceRegistryFile) folders.push_back(configuration.lanAPIDeviceRegistryFile->parent_path());
  for (const auto& folder : folders) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(folder, ignored)) continue;
    const auto probe = folder / (".write-check-" + std::to_string(::getpid()));
    const FileDescriptor file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
      const int refusal = errno;
      throw AgentError::stateFolderNotWritable(folder.string(), std::generic_category().message(refusal));
    }
    ::unlink(probe.c_str());
  }
}

// The LAN API's token problem in words that say what to add, before anything starts: the
// service itself can only name the option it lacks.
void requireLanAPIToken(const AgentConfiguration& configuration) {
  if (!configuration.lanAPIEnabled || configuration.lanAPIToken) return;
  if (!AgentLanAPIService::bearerTokenRequired(configuration)) return;
  throw AgentError::lanAPITokenMissing(configuration.lanAPIDeviceRegistryFile.has_value());
}

void runForeground(const AgentProcess& process, const AgentConfiguration& configuration) {
  std::stop_source stopSource;
  std::unique_ptr<AgentStopSignals> signals;
  // Before the runtime exists, so that every thread it starts inherits the blocked signals.
  if (process.handlesStopSignals) {
    signals = std::make_unique<AgentStopSignals>([&process, &stopSource](int signal) {
      process.logger->log(AgentStopSignals::name(signal) + " received: stopping (send it again to exit at once)",
                          process.clock->now());
      // What a stopped scan leaves is not freed: the process ends as soon as everything is written.
      ExitMemory::leaveFromNowOn();
      stopSource.request_stop();
    });
  }
  if (!process.makeRuntime) throw AgentError::invalidArgument("agent runtime is unavailable");
  // Every connection a peer holds takes a descriptor: with the soft limit a user service starts
  // with, a few addresses could leave none for the files the agent itself must read and write.
  DescriptorLimit::raiseToHardLimit();
  requireLanAPIToken(configuration);
  requireWritableStateFolders(configuration);
  // Held until the process ends: a second agent on this state folder would write the same index,
  // journal and status.
  const AgentStateLock stateLock = AgentStateLock::take(configuration.stateDirectory);
  std::unique_ptr<AgentRoleModes> runtime = process.makeRuntime(configuration, *process.logger);
  runtime->runForever(stopSource.get_token());
  runtime->leaveMemoryToProcessEnd();
  // Dropping the runtime shuts its services down in its own order; a second signal meanwhile
  // still ends the process at once, so the watcher goes last.
  runtime.reset();
  signals.reset();
}

void runOnce(const AgentProcess& process, AgentRoleModes& runtime, const AgentConfiguration& configuration) {
  const auto lastSequence = [](const std::optional<AgentStatus>& status) -> std::int64_t {
    return status && status->operationQueue ? status->operationQueue->lastSequence : 0;
  };
  const std::int64_t sequenceBefore = lastSequence(readStatus(configuration.stateDirectory));
  const Date startedAt = process.clock->now();
  runtime.tickOnce();
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(process.clock->now() - startedAt);
  const std::optional<AgentStatus> status = readStatus(configuration.stateDirectory);
  const auto rootCount = static_cast<std::int64_t>(status ? status->selectedRoots.size() : 0);
  const std::int64_t itemCount = status && status->providerSnapshot ? status->providerSnapshot->itemCount : 0;
  process.writeStandardError(
      AgentBanner::onceSummary(rootCount, itemCount, lastSequence(status) - sequenceBefore, duration));
}

void runAgentRole(const AgentProcess& process) {
  const auto arguments = AgentRunConfig::expand(withFirstRun(process, withLogFileTaken(process)), process.setupPaths);
  const AgentConfiguration configuration = [&] {
    try {
      return AgentConfiguration::parse(
          arguments, AgentConfiguration::Defaults{process.setupPaths.support, process.defaultOriginDeviceID()});
    } catch (const AgentError& refused) {
      if (refused.errorCase() == AgentError::Case::invalidArgument) throw UnknownArgument(refused.what());
      throw;
    }
  }();
  std::ostream& out = *process.standardOutput;

  if (configuration.mode == AgentMode::printMacDeviceID) {
    out << configuration.lanAPIMacDeviceID.value_or(configuration.cloudKitOriginDeviceID).rawValue() << "\n";
    out.flush();
    return;
  }
  if (configuration.mode == AgentMode::run && !process.setupPaths.logs.empty()) {
    // The serving agent's lines also go to the log folder, which the tray's "Show Logs" opens.
    process.logger->alsoWriteTo(std::make_shared<AgentLogFile>(process.setupPaths.logs));
  }
  for (const auto& warning : configuration.warnings) {
    process.logger->log("warning: " + warning, process.clock->now());
  }
  if (configuration.mode == AgentMode::run) return runForeground(process, configuration);
  if (configuration.mode == AgentMode::status) {
    const auto stopped = AgentStatusFile::print(configuration.stateDirectory, out);
    if (stopped) throw StatusWriterStopped(*stopped);
    return;
  }

  if (!process.makeRuntime) throw AgentError::invalidArgument("agent runtime is unavailable");
  // A single tick writes the state folder as a running agent does.
  std::optional<AgentStateLock> stateLock;
  if (configuration.mode == AgentMode::once) {
    requireWritableStateFolders(configuration);
    stateLock = AgentStateLock::take(configuration.stateDirectory);
  }
  const std::unique_ptr<AgentRoleModes> runtime = process.makeRuntime(configuration, *process.logger);
  if (configuration.mode == AgentMode::once) return runOnce(process, *runtime, configuration);
  runtime->authorizeRoot(out);
}

}  // namespace

// The ports given on the line, so that the next run from the stored configuration serves where
// this one does; idle sleep kept off while serving and the tray's snapshot depth, but no router
// port mapping, and a relay only when $KESTROVA_RELAY_BASE_URL names one: both reach beyond this
// machine.
AgentSetupOptions KestrovaAgentMain::firstRunSetupOptions(const std::vector<std::string>& arguments) {
  AgentSetupOptions options;
  options.httpPort = lastPortOption(arguments, kFirstRunPortOptions[0]).value_or(18783);
  options.httpsPort = lastPortOption(arguments, kFirstRunPortOptions[1]).value_or(18784);
  options.upnp = false;
  options.preventIdleSleep = true;
  options.maxDepth = 3;
  options.relayBaseURL = AgentSetupOptions::defaultRelayBaseURL();
  return options;
}

std::string KestrovaAgentMain::helpText() {
  return "Usage: KestrovaAgent [OPTION]...\n"
         "Serves the folders listed in the roots file to paired phones over the LAN; without a mode it\n"
         "runs in the foreground until stopped. <support folder> is $XDG_DATA_HOME/Kestrova\n"
         "(by default ~/.local/share/Kestrova).\n"
         "\n"
         "Start-up:\n"
         "  -h, --help                                print this help and exit\n"
         "  --version                                 print the version and exit\n"
         "  --first-run                               set up <support folder> when agent-config.json is missing (TLS\n"
         "                                            identity, LAN API token, run configuration), then run from it\n"
         "  --run-config [FILE]                       put the arguments saved in FILE first (default:\n"
         "                                            <support folder>/agent-config.json)\n"
         "  --menu-bar                                run the tray application instead of the agent (needs a\n"
         "                                            status-notifier host; without one it opens a window)\n"
         "  --log-file FILE                           append standard output and error to FILE before anything\n"
         "                                            else (its folder made 0700 when missing, the file 0600)\n"
         "\n"
         "Options:\n" +
         AgentConfiguration::optionHelpText();
}

int KestrovaAgentMain::run(const AgentProcess& process) {
  try {
    if (asksFor(process.arguments, "--help", "-h")) {
      *process.standardOutput << helpText();
      process.standardOutput->flush();
      return 0;
    }
    if (asksFor(process.arguments, "--version")) {
      *process.standardOutput << "KestrovaAgent " << agentVersion() << "\n";
      process.standardOutput->flush();
      return 0;
    }
    if (MenuBarLaunch::shouldRunMenuBar(process.arguments, process.bundlePath)) {
      if (!process.runMenuBar) throw AgentError::menuBarRoleUnavailable();
      return process.runMenuBar();
    }
    runAgentRole(process);
    return 0;
  } catch (const StatusWriterStopped& stopped) {
    process.writeStandardError(std::string(stopped.what()) + "\n");
    return KestrovaAgentMain::notRunningExitStatus;
  } catch (const UnknownArgument& refused) {
    process.writeStandardError(std::string("KestrovaAgent error: ") + refused.what() + "\nTry 'KestrovaAgent --help'.\n");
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
  process.sendOutputTo = &AgentLogFile::takeStandardStreams;
  process.logger = &AgentLogLimiter::shared();
  process.clock = &SystemClock::shared();
  // Readers load the registry on every request from the server's threads; only the process-wide
  // logger outlives them all.
  DirectDeviceRegistry::setDamageLog([](std::string_view message) {
    AgentLogLimiter::shared().log(message, "paired-devices-damaged", SystemClock::shared().now());
  });
  process.defaultOriginDeviceID = &AgentValueReaders::defaultCloudKitOriginDeviceID;
  // A set-up support folder is left alone unless a relay is named: then the setup enrols and adds
  // the relay options to the stored configuration, once.
  process.ensureFirstRunSetup = [](const AgentSetupPaths& paths, const AgentSetupOptions& options) {
    if (std::filesystem::exists(paths.support / "agent-config.json") && !options.relayBaseURL) return false;
    static SpawnCommandRunner runner;
    return AgentSetup::ensure(paths, options, AgentService::opensslTool, RelayEnroller::live(), runner).configChanged;
  };
  process.handlesStopSignals = true;
  std::error_code unknown;
  if (const auto self = std::filesystem::read_symlink("/proc/self/exe", unknown); !unknown) {
    process.executablePath = self.string();
  }
  process.makeRuntime = [executable = process.executablePath, support = process.setupPaths.support](
                            const AgentConfiguration& configuration, AgentLogLimiter& logger) {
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
    environment.announceStart = [executable, support](const AgentBannerFacts& runtimeFacts) {
      AgentBannerFacts facts = runtimeFacts;
      facts.executable = executable;
      facts.defaultRootsFile = support / "roots.json";
      const std::string text = AgentBanner::text(facts);
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    };
    return std::make_unique<AgentRuntime>(configuration, logger, std::move(environment));
  };
  return process;
}

}  // namespace kestrova
