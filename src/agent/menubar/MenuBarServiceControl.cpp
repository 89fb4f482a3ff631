#include "agent/menubar/MenuBarServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentLockHolder.h"
#include "agent/common/AgentLogFile.h"
#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/MenuBarConfiguration.h"
#include "agent/menubar/MenuBarServiceText.h"
#include "agent/setup/AgentInstalledProgram.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/RelayEnroller.h"
#include "platform/desktop/AutostartEntry.h"
#include "platform/files/FileDescriptor.h"
#include "platform/process/CommandRunner.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

extern char** environ;

namespace kestrova {

namespace {

constexpr auto agentStopPatience = std::chrono::seconds(10);
constexpr auto agentKillPatience = std::chrono::seconds(5);
constexpr std::size_t logTailBytes = 16 * 1024;

// The agents this tray started, and how each ended once its reaper saw it: an agent's end can be
// told in full only by its parent.
struct StartedAgents {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<pid_t, std::optional<int>> waitStatus;  // none while it runs

  static StartedAgents& shared() {
    static StartedAgents* agents = new StartedAgents;  // reapers may outlive static destruction
    return *agents;
  }
};

std::string describedExit(int code, int status) {
  if (code == CLD_KILLED || code == CLD_DUMPED) {
    const char* name = ::strsignal(status);
    return formatted(MenuBarServiceText::endedBySignal, {std::to_string(status), name != nullptr ? name : "?"});
  }
  return formatted(MenuBarServiceText::exitedWithStatus, {std::to_string(status)});
}

std::string describedWaitStatus(int status) {
  if (WIFSIGNALED(status)) return describedExit(CLD_KILLED, WTERMSIG(status));
  return describedExit(CLD_EXITED, WEXITSTATUS(status));
}

// How a child of this tray ended, once its reaper has seen it; none for another process.
std::optional<std::string> startedAgentEnd(pid_t pid) {
  StartedAgents& agents = StartedAgents::shared();
  std::unique_lock lock(agents.mutex);
  if (!agents.waitStatus.contains(pid)) return std::nullopt;
  // The process is gone: its reaper is about to say how.
  agents.ended.wait_for(lock, std::chrono::seconds(5), [&] { return agents.waitStatus[pid].has_value(); });
  const std::optional<int> status = agents.waitStatus[pid];
  agents.waitStatus.erase(pid);
  if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return std::nullopt;
  return describedWaitStatus(*status);
}

// Starts `arguments` in a session of its own, so that it neither holds the tray's terminal nor
// dies with it: standard input on /dev/null, standard output and error appended to `logFile`. A
// thread reaps it should it end while the tray still runs, and tells the answer when it does.
MenuBarServiceControl::AgentEnded startDetached(const std::vector<std::string>& arguments, const std::filesystem::path& logFile) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int failure = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) throw CommandError(arguments.front(), failure);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  StartedAgents& agents = StartedAgents::shared();
  {
    std::lock_guard lock(agents.mutex);
    agents.waitStatus[child] = std::nullopt;
  }
  std::thread([child, ended, &agents] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(agents.mutex);
      if (agents.waitStatus.contains(child)) agents.waitStatus[child] = status;
    }
    agents.ended.notify_all();
    ended->store(true);
  }).detach();
  return [ended] { return ended->load(); };
}

AutostartEntry agentAutostartEntry(const AgentSetupPaths& paths) {
  return AutostartEntry(AutostartEntry::folderFor(MenuBarConfiguration::processEnvironment(), paths.home),
                        MenuBarServiceControl::agentAutostartFileName);
}

// The agent's lock is only ever looked at (AgentLockHolder), never tried: a try, however short,
// makes an agent starting at that instant refuse to run.
bool waitForRelease(const std::filesystem::path& lockFile, pid_t holder, std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (AgentLockHolder::of(lockFile) == holder) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void stopLockHolder(const std::filesystem::path& lockFile) {
  const std::optional<pid_t> holder = AgentLockHolder::of(lockFile);
  if (!holder) return;  // no agent ever ran here, or none runs now
  ::kill(*holder, SIGTERM);
  ::kill(*holder, SIGCONT);
  if (waitForRelease(lockFile, *holder, agentStopPatience)) return;
  ::kill(*holder, SIGKILL);
  if (waitForRelease(lockFile, *holder, agentKillPatience)) return;
  throw std::runtime_error(formatted(MenuBarServiceText::agentDidNotStop, {std::to_string(*holder)}));
}

std::uint64_t sizeOf(const std::filesystem::path& file) {
  std::error_code failure;
  const auto size = std::filesystem::file_size(file, failure);
  return failure ? 0 : static_cast<std::uint64_t>(size);
}

// "2026-12-16T09:30:00.123Z KestrovaAgent: Failed to bind …" and "KestrovaAgent error: Failed to
// bind …" both say "Failed to bind …" to the user.
std::string withoutLinePrefix(std::string line) {
  const std::string fatal = "KestrovaAgent error: ";
  if (line.starts_with(fatal)) return line.substr(fatal.size());
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || space < 20 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      line[space - 1] != 'Z' || line[4] != '-') {
    return line;
  }
  const std::string program = " KestrovaAgent: ";
  if (line.compare(space, program.size(), program) != 0) return line;
  return line.substr(space + program.size());
}

// The last line past `since` that is not blank and that `wanted` takes (given the line trimmed).
std::optional<std::string> lastLineOf(const std::filesystem::path& file, std::uint64_t since,
                                      const std::function<bool(const std::string&)>& wanted = {}) {
  const FileDescriptor log(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!log.valid()) return std::nullopt;
  const off_t size = ::lseek(log.get(), 0, SEEK_END);
  if (size <= 0) return std::nullopt;
  const off_t first = static_cast<std::uint64_t>(size) >= since ? static_cast<off_t>(since) : 0;
  const off_t start = std::max(first, size > static_cast<off_t>(logTailBytes) ? size - static_cast<off_t>(logTailBytes) : 0);
  if (start >= size) return std::nullopt;
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  const ssize_t got = ::pread(log.get(), tail.data(), tail.size(), start);
  if (got <= 0) return std::nullopt;
  tail.resize(static_cast<std::size_t>(got));
  std::size_t end = tail.size();
  while (end > 0) {
    const std::size_t lineStart = tail.rfind('\n', end - 1);
    const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    const std::string line = WhitespaceText::trimmed(UnicodeText::wellFormedUtf8(tail.substr(from, end - from)));
    if (!line.empty() && (!wanted || wanted(line))) return withoutLinePrefix(line);
    if (lineStart == std::string::npos) break;
    end = lineStart;
  }
  return std::nullopt;
}

constexpr const char* fatalLinePrefix = "KestrovaAgent error: ";
// What the agent logs when a stop signal reaches it.
constexpr const char* stopRequestedLine = " received: stopping";

std::filesystem::path lockFileOf(const AgentSetupPaths& paths) {
  return paths.support / "Agent" / MenuBarServiceControl::agentLockFileName;
}

std::optional<int> runningAgentOf(const AgentSetupPaths& paths) { return AgentLockHolder::of(lockFileOf(paths)); }

// Waits for `pid` to end: its pidfd turns readable when it does. False when asked to stop first,
// or when the kernel offers no pidfd (the caller then knows nothing).
bool awaitExit(pid_t pid, const std::filesystem::path& lockFile, std::stop_token stop) {
  const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return errno == ESRCH;  // gone already, or no pidfd here
  // No longer the holder since the pid was read: it has ended (the pid may be another's by now).
  if (AgentLockHolder::of(lockFile) != pid) return true;
  const FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return false;
  std::stop_callback onStop(stop, [&wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  pollfd watched[2] = {{process.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
  }
  return (watched[0].revents & (POLLIN | POLLHUP)) != 0 && !stop.stop_requested();
}

std::optional<MenuBarServiceControl::AgentExit> awaitAgentEndOf(const AgentSetupPaths& paths, int agent,
                                                                std::stop_token stop) {
  // The agent the caller found, even if it holds the lock no longer: then it has ended meanwhile,
  // which awaitExit() tells at once.
  const pid_t holder = agent;
  const std::filesystem::path log = paths.logs / AgentLogFile::fileName;
  const std::uint64_t logStart = sizeOf(log);
  if (!awaitExit(holder, lockFileOf(paths), stop)) return std::nullopt;
  MenuBarServiceControl::AgentExit exit;
  exit.onRequest = lastLineOf(log, logStart, [](const std::string& line) {
                     return line.find(stopRequestedLine) != std::string::npos;
                   }).has_value();
  exit.reason = lastLineOf(log, logStart, [](const std::string& line) { return line.starts_with(fatalLinePrefix); });
  const std::optional<std::string> howItEnded = startedAgentEnd(holder);
  if (!exit.reason) exit.reason = howItEnded;
  return exit;
}

MenuBarServiceControl::UnitFailure unitFailureOf(const AgentSetupPaths& paths) {
  MenuBarServiceControl::UnitFailure failure;
  const std::optional<AgentService::UnitEnd> end = AgentService::lastEnd(AgentService::Systemd::standard(paths));
  if (!end) return failure;
  failure.restartPending = end->restartPending;
  if (end->result.empty() || end->result == "success") return failure;
  if (end->mainCode == CLD_EXITED && end->mainStatus != 0) {
    // An agent that gives up says why as its last line; the manager knows only the status.
    bool fatal = false;
    const std::optional<std::string> said = lastLineOf(paths.logs / AgentLogFile::fileName, 0, [&](const std::string& line) {
      fatal = line.starts_with(fatalLinePrefix);
      return true;
    });
    if (fatal) failure.reason = said;
  }
  if (!failure.reason && (end->mainCode == CLD_EXITED || end->mainCode == CLD_KILLED || end->mainCode == CLD_DUMPED)) {
    if (end->mainCode != CLD_EXITED || end->mainStatus != 0) failure.reason = describedExit(end->mainCode, end->mainStatus);
  }
  if (!failure.reason) failure.reason = formatted(MenuBarServiceText::unitResult, {end->result});
  return failure;
}

std::string shownProperty(const std::string& output, const std::string& name) {
  const std::string key = name + "=";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (output.compare(start, key.size(), key) == 0) return output.substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return {};
}

// One `systemctl --user show` of the unit: every property read comes from the same moment.
std::optional<MenuBarServiceControl::UnitAccount> unitAccountNow() {
  static SpawnCommandRunner runner;
  Command command;
  command.arguments = {"systemctl", "--user", "show", "--property=ActiveState", "--property=SubState",
                       "--property=MainPID", AgentService::unitName};
  command.timeLimit = std::chrono::seconds(30);
  command.outputLimit = 64 * 1024;
  CommandResult shown;
  try {
    shown = runner.run(command);
  } catch (const CommandError&) {
    return std::nullopt;
  }
  if (!shown.succeeded()) return std::nullopt;
  const std::string active = shownProperty(shown.standardOutput, "ActiveState");
  const std::string sub = shownProperty(shown.standardOutput, "SubState");
  MenuBarServiceControl::UnitAccount account;
  account.active = active == "active";
  account.settled = active == "inactive" || active == "failed" || (active == "activating" && sub == "auto-restart");
  try {
    account.mainPID = std::stol(shownProperty(shown.standardOutput, "MainPID"));
  } catch (const std::exception&) {
    account.mainPID = 0;
  }
  return account;
}

}  // namespace

MenuBarServiceControl MenuBarServiceControl::live(const std::filesystem::path& program) {
  MenuBarServiceControl control;
  control.state = [] {
    const AgentService::Systemd systemd =
        AgentService::Systemd::standard(AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory()));
    const AgentService::State state = AgentService::state(systemd);
    // A unit that was set up and then disabled is there to be started again: stopped, not new.
    std::error_code failure;
    if (state == AgentService::State::notInstalled && std::filesystem::exists(systemd.unitFolder / AgentService::unitName, failure)) {
      return AgentService::State::stopped;
    }
    return state;
  };
  control.install = [program](const AgentSetupPaths& paths, const AgentSetupOptions& options) {
    AgentService::install(paths, options, program);
    // The service starts the agent at login now; a second start there would only fail on the lock.
    try {
      agentAutostartEntry(paths).remove();
    } catch (const std::exception&) {
    }
  };
  control.restart = [program] {
    const AgentSetupPaths paths = AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory());
    try {
      AgentInstalledProgram::install(paths, program);
    } catch (const std::exception&) {
      // The older copy still runs; the restart is worth having all the same.
    }
    AgentService::restart();
  };
  control.startInBackground = [program](const AgentSetupPaths& paths, const AgentSetupOptions& options) {
    static SpawnCommandRunner runner;
    AgentSetup::ensure(paths, options, AgentService::opensslTool, RelayEnroller::live(), runner);
    const std::filesystem::path installed = AgentInstalledProgram::install(paths, program);
    agentAutostartEntry(paths).install(MenuBarBrand::name() + " agent",
                                       AgentService::autostartCommand(installed, paths.logs / AgentLogFile::fileName), iconName,
                                       installed);
    std::error_code ignored;
    std::filesystem::create_directories(paths.logs, ignored);
    return startDetached({installed.string(), "--run-config"}, paths.logs / AgentLogFile::fileName);
  };
  control.stopAgent = [](const AgentSetupPaths& paths) {
    stopLockHolder(lockFileOf(paths));
  };
  control.runningAgent = runningAgentOf;
  control.awaitAgentEnd = awaitAgentEndOf;
  control.unitFailure = [] { return unitFailureOf(AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory())); };
  control.unitAccount = unitAccountNow;
  control.logSize = [](const AgentSetupPaths& paths) { return sizeOf(paths.logs / AgentLogFile::fileName); };
  control.lastLogLine = [](const AgentSetupPaths& paths, std::uint64_t since) {
    return lastLineOf(paths.logs / AgentLogFile::fileName, since);
  };
  return control;
}

}  // namespace kestrova
