#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/setup/AgentInstalledProgram.h"
#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetupOptions.h"
#include "agent/setup/AgentSetupPaths.h"

namespace kestrova {

// The agent's login service as the tray drives it; live() binds AgentService, tests a recording
// double. Each call blocks until the service manager (and, for install, every process the setup
// starts) has finished.
struct MenuBarServiceControl {
  // The name of the autostart entry that starts the agent at login where no service manager does.
  static constexpr const char* agentAutostartFileName = "kestrova-agent.desktop";
  // The icon theme's name of the product's icon, which the install puts in the hicolor theme.
  static constexpr const char* iconName = "kestrova";
  // The agent's lock in its state folder (<support>/Agent), holding the running agent's process id.
  static constexpr const char* agentLockFileName = "agent.lock";

  // Whether the agent process a start launched has ended since (true from then on).
  using AgentEnded = std::function<bool()>;

  // How a running agent ended, as seen when it did.
  struct AgentExit {
    // It was asked to stop (it logged that a stop signal came): a stop, not a failure.
    bool onRequest = false;
    // In its own words: its last error line, else how it ended ("killed by signal 9 (Killed)"),
    // where that is known.
    std::optional<std::string> reason;
  };
  // How the service manager last saw its agent end: in words (none when it ended well or cannot
  // tell), and whether it will start it again by itself.
  struct UnitFailure {
    std::optional<std::string> reason;
    bool restartPending = false;
  };

  std::function<AgentService::State()> state;
  // The first-run setup, the installed program and the service registration; throws the setup's
  // error. The agent's autostart entry goes: the service starts the agent at login now.
  std::function<void(const AgentSetupPaths&, const AgentSetupOptions&)> install;
  // A restart whose outcome nobody reads, of the program installed afresh.
  std::function<void()> restart;
  // For a session whose service manager cannot be used (no user systemd, no session bus): the
  // first-run setup and the installed program, an autostart entry that starts the agent at the
  // next login, then the agent started from its stored run configuration ("--run-config") as a
  // process of its own session, which outlives the tray, with its standard input on /dev/null and
  // its standard output and error appended to <logs>/agent.log. Returns once the process is
  // started, not once it answers, with a way to tell when it ends. Throws the setup's error,
  // std::system_error when the program cannot be installed, or CommandError when it cannot be started.
  std::function<AgentEnded(const AgentSetupPaths&, const AgentSetupOptions&)> startInBackground;
  // Stops the agent that holds the state folder's lock, however it was started: SIGTERM (and
  // SIGCONT, for one that was stopped), then SIGKILL when the lock is still held after 10 s.
  // Nothing when no agent holds it. Throws std::runtime_error when it does not end.
  std::function<void(const AgentSetupPaths&)> stopAgent;
  // The size of <logs>/agent.log now (0 without one): where the lines of an agent started next begin.
  std::function<std::uint64_t(const AgentSetupPaths&)> logSize;
  // The last line of <logs>/agent.log written past `since` bytes (from the start, when the file is
  // now shorter: it was started afresh) that is not blank, trimmed, without the time and program
  // name (or "KestrovaAgent error: ") the agent puts first; none without one.
  std::function<std::optional<std::string>(const AgentSetupPaths&, std::uint64_t since)> lastLogLine;

  // The process id of the agent that holds the state folder's lock now; none when no agent runs.
  std::function<std::optional<int>(const AgentSetupPaths&)> runningAgent;
  // Blocks until `agent`, the process found holding the state folder's lock, ends, and tells how;
  // at once when it has ended already (it no longer holds the lock): an end that lands between
  // finding the agent and watching it is an end all the same. None once `stop` is asked, or when
  // this kernel cannot watch a process. Learns of the end when it happens (the kernel tells of
  // the process's exit), never by looking again later.
  std::function<std::optional<AgentExit>(const AgentSetupPaths&, int agent, std::stop_token)> awaitAgentEnd;
  // The service's last end, where a service manager runs the agent.
  std::function<UnitFailure()> unitFailure;

  // What the service manager has recorded of its agent, read at once: whether the unit is active,
  // whether it has settled out of it (inactive, failed, or waiting to start its agent again; not
  // on its way there) and its main process. A process that has ended is accounted for once the
  // unit has settled or names another main process. A unit still deactivating has recorded the
  // exit but not yet what follows it (failed, stopped, or a restart to come).
  struct UnitAccount {
    bool active = false;
    bool settled = false;
    long mainPID = 0;
    friend bool operator==(const UnitAccount&, const UnitAccount&) = default;
  };
  // None where no service manager can tell.
  std::function<std::optional<UnitAccount>()> unitAccount;

  // `program` is the agent's executable that gets installed: the running one, or another (a test's).
  static MenuBarServiceControl live(const std::filesystem::path& program = AgentInstalledProgram::runningProgram);
};

}  // namespace kestrova
