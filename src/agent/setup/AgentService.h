#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/setup/AgentInstalledProgram.h"
#include "agent/setup/AgentSetupOptions.h"
#include "agent/setup/AgentSetupPaths.h"
#include "agent/setup/AgentSetupResult.h"
#include "platform/process/CommandRunner.h"

namespace kestrova {

// The agent as the user's login service: the systemd user unit "kestrova-agent.service", which
// starts the installed copy of this executable (AgentInstalledProgram) in its agent role with the
// stored run configuration, its output appended to agent.log in the log folder. Every call
// asks systemd (through `systemctl --user`) or the file system afresh; nothing is kept between
// calls. Also moves users off an older script-installed agent, whose property list is put aside
// in <support>/retired and put back when the service does not come up.
class AgentService {
 public:
  static constexpr const char* serviceLabel = "com.norrit.tovrel.agent";
  static constexpr const char* unitName = "kestrova-agent.service";
  // The unit's earlier name; registering removes a unit left under it, so only one agent starts.
  static constexpr const char* legacyUnitName = "com.norrit.tovrel.agent.service";
  static constexpr const char* retiredFolderName = "retired";
  static constexpr const char* opensslTool = "/usr/bin/openssl";

  // The service as systemd reports it: what runs, not what is configured. running: the unit is
  // active (or starting); stopped: enabled but inactive, as after `systemctl --user stop` or a
  // SIGTERM; failed: its agent ended in failure (systemd holds it failed, or waits to start it
  // again). needsApproval never comes from systemd; it is kept so that the menu-bar role reads the
  // same states on every platform.
  enum class State { notInstalled, running, stopped, failed, needsApproval, unavailable };

  // How the user's systemd is reached.
  struct Systemd {
    CommandRunner* runner = nullptr;        // outlives the calls
    std::string systemctl = "systemctl";    // looked up on PATH
    std::filesystem::path agentExecutable;  // what the unit starts
    std::filesystem::path unitFolder;       // where the unit file is written
    std::filesystem::path logFile;          // where the agent's standard output and error go

    // The installed program (AgentInstalledProgram::pathFor), the unit folder
    // $XDG_CONFIG_HOME/systemd/user (by default <home>/.config/systemd/user), <logs>/agent.log,
    // and a runner shared by the process.
    static Systemd standard(const AgentSetupPaths& paths);
  };

  // The seven operations install() decides between; live() binds them to systemd and the files,
  // tests to a recording double.
  struct Control {
    std::function<State()> status;
    std::function<void()> registerService;    // throws AgentSetupError::serviceRegistrationFailed
    std::function<void()> unregisterService;  // likewise
    std::function<std::int32_t()> kickstart;  // restart()
    std::function<bool()> scriptInstalled;    // a file lies at the script agent's path
    std::function<std::optional<std::filesystem::path>()> retireScript;
    std::function<void(const std::filesystem::path&)> restoreScript;

    static Control live(const AgentSetupPaths& paths, const Systemd& systemd);
  };

  // `systemctl --user show`: LoadState "not-found" reads as notInstalled; then ActiveState decides:
  // "active", "reloading" or "activating" (but for SubState "auto-restart") is running, "failed"
  // or an automatic restart pending is failed, and an inactive unit is stopped when its unit file
  // is enabled and notInstalled when it is not. A systemctl that cannot start, fails or reports a
  // masked or broken unit reads as unavailable.
  static State state(const Systemd& systemd);

  // How the unit's agent last ended, as `systemctl --user show` tells it: systemd's Result
  // ("exit-code", "signal", "core-dump", ...), ExecMainCode (1 exited, 2 killed, 3 dumped) and
  // ExecMainStatus (the exit status or the signal), and whether a restart is pending (SubState
  // "auto-restart"). None when systemctl cannot tell.
  struct UnitEnd {
    std::string result;
    int mainCode = 0;
    int mainStatus = 0;
    bool restartPending = false;
  };
  static std::optional<UnitEnd> lastEnd(const Systemd& systemd);

  // Retires a unit of the earlier name (`disable --now`, whatever it answers, and its file
  // removed), writes the unit file when it differs from what is there (then `daemon-reload`), then
  // `enable --now`. Throws AgentSetupError::serviceRegistrationFailed naming the failed command.
  static void registerService(const Systemd& systemd);
  // `disable --now`; the unit file stays. Throws AgentSetupError::serviceRegistrationFailed.
  // Both name systemctl's own message (its standard error) when it gave one.
  static void unregisterService(const Systemd& systemd);

  // `systemctl --user restart`: the exit status, -1 when systemctl cannot be started.
  static std::int32_t restart(const Systemd& systemd);
  // The same for this process's standard systemd, for the agent after a relay re-enrolment.
  static std::int32_t restart();

  // Moves a script agent's property list to <support>/retired/com.norrit.tovrel.agent.plist,
  // replacing one retired before. Nothing (and nothing moved) when there is no script agent or
  // the move fails. There is no launchd here, so nothing needs stopping first.
  static std::optional<std::filesystem::path> retireScriptLaunchAgent(const AgentSetupPaths& paths);
  // Moves a retired property list back to the script agent's path; a failure is dropped.
  static void restoreScriptLaunchAgent(const std::filesystem::path& from, const AgentSetupPaths& paths);

  // The first-run setup (AgentSetup::ensure with openssl at /usr/bin/openssl and the live
  // enroller) and the running executable installed as the service's program, then the service: registered and, where the configuration changed or a script
  // agent was retired, restarted. A script agent is put back when the service does not end up
  // running. Returns the setup's result whatever the service steps did; throws the setup's
  // error (nothing touched), or the registration error when the service was not running before.
  // `program` is what gets installed (AgentInstalledProgram::install), the running one by default.
  static AgentSetupResult install(const AgentSetupPaths& paths, const AgentSetupOptions& options,
                                  const std::filesystem::path& program = AgentInstalledProgram::runningProgram);
  static AgentSetupResult install(const std::function<AgentSetupResult()>& setup, const Control& control);

  // The unit file's text for an agent at `agentExecutable` logging to `logFile`. Throws
  // std::invalid_argument for a path holding a line break, which a unit file cannot carry.
  static std::string unitText(const std::filesystem::path& agentExecutable, const std::filesystem::path& logFile);

  // The command of the autostart entry that starts the agent at login where no service manager
  // does: the agent at `agentExecutable` from its stored run configuration, sending its output to
  // `logFile` itself ("--log-file"), as the unit's output goes there. No shell, nothing to quote
  // but the paths: every autostart runner reads such an Exec alike.
  static std::vector<std::string> autostartCommand(const std::filesystem::path& agentExecutable,
                                                   const std::filesystem::path& logFile);
};

}  // namespace kestrova
