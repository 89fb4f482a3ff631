/*
 * Runs the agent as a systemd user service and moves an installation from the older script's
 * launch entry to it. Requests to systemd go through systemctl(), which turns a failure to run the
 * command into a status, and state() reduces systemd's properties to the few cases install()
 * decides on. Control wraps these operations as functions, so the deciding install() touches
 * neither systemd nor the files itself. That install() runs the setup first, then retires the
 * script, registers the service and puts the script back if the service does not end up running.
 */
#include "agent/setup/AgentService.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "agent/common/AgentLogFile.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupError.h"
#include "platform/files/WholeFile.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

struct Outcome {
  int status = -1;  // -1: systemctl could not be started, was killed or took too long
  std::string output;
  std::string message;  // its standard error, trimmed
};

// Does not throw for a command that fails, cannot be started or times out: the last two give the
// default Outcome, status -1 with empty texts, so a single test for 0 covers them all. Output
// gathered before a timeout is dropped.
Outcome systemctl(const AgentService::Systemd& systemd, std::vector<std::string> arguments) {
  Command command;
  command.arguments = {systemd.systemctl, "--user"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  // A user manager that does not answer must not hold up the caller for good.
  command.timeLimit = std::chrono::seconds(30);
  command.outputLimit = 64 * 1024;
  try {
    CommandResult result = systemd.runner->run(command);
    if (result.timedOut) return {};
    return {result.exitStatus, std::move(result.standardOutput), WhitespaceText::trimmed(result.standardError)};
  } catch (const CommandError&) {
    return {};
  }
}

// Finds the value in lines of the form "Name=value". A property that is absent and one that is
// empty both give an empty string.
std::string propertyValue(const std::string& output, std::string_view name) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    // The "=" must follow the name directly, so a longer property name with the same beginning
    // does not match: "Load" finds nothing in "LoadState=loaded", where the next character is "S".
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
      return std::string(line.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

// ExecStart takes C-style quoting; "%" starts a specifier and "$" a variable, so both are doubled.
std::string quotedForUnit(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // A line break would end the ExecStart line, and the rest of the path would be read as a line
    // of its own.
    if (c == '\n' || c == '\r') throw std::invalid_argument("a line break in the agent's path");
    // Each branch adds one character ahead of c itself, so a backslash or "%" comes out twice and
    // a quote gets a backslash: 50%"a becomes 50%%\"a.
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%' || c == '$') quoted += c;
    quoted += c;
  }
  return quoted + "\"";
}

// A path after "append:" is taken to the end of the line with specifiers expanded: "%" is doubled.
std::string pathForUnit(const std::filesystem::path& path) {
  std::string text;
  for (const char c : path.string()) {
    if (c == '\n' || c == '\r') throw std::invalid_argument("a line break in the log's path");
    if (c == '%') text += c;
    text += c;
  }
  return text;
}

// systemctl's own words say more than its exit status ("Unit file ... is masked.").
void refuseUnlessDone(const Outcome& outcome, const std::string& step) {
  // Status -1 is refused too, so a systemctl that never ran is not taken for success.
  if (outcome.status == 0) return;
  throw AgentSetupError::serviceRegistrationFailed(step, outcome.status, outcome.message);
}

std::filesystem::path scriptAgentPath(const AgentSetupPaths& paths) { return paths.legacyLaunchAgentPlist(); }

}  // namespace

AgentService::Systemd AgentService::Systemd::standard(const AgentSetupPaths& paths) {
  // Static because the Systemd holds only a pointer to it, and Control::live() keeps copies of the
  // Systemd in functions that are called later.
  static SpawnCommandRunner runner;
  Systemd systemd;
  systemd.runner = &runner;
  systemd.agentExecutable = AgentInstalledProgram::pathFor(paths);
  systemd.logFile = paths.logs / AgentLogFile::fileName;
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config; the test of the first
  // character covers the empty one as well.
  const std::filesystem::path base =
      configHome != nullptr && configHome[0] == '/' ? std::filesystem::path(configHome) : paths.home / ".config";
  systemd.unitFolder = base / "systemd" / "user";
  return systemd;
}

std::vector<std::string> AgentService::autostartCommand(const std::filesystem::path& agentExecutable,
                                                        const std::filesystem::path& logFile) {
  // "--run-config" stands last on purpose: AgentRunConfig::expand() would take a following
  // argument without "--" as the file's name. At the end it selects the default file.
  return {agentExecutable.string(), "--log-file", logFile.string(), "--run-config"};
}

// registerService() compares this text with the unit file on disk, so any change here makes the
// next registration rewrite the unit and reload systemd.
std::string AgentService::unitText(const std::filesystem::path& agentExecutable, const std::filesystem::path& logFile) {
  return "[Unit]\n"
         "Description=Kestrova agent\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + quotedForUnit(agentExecutable.string()) + " --run-config\n"
         "StandardOutput=append:" + pathForUnit(logFile) + "\n"
         "StandardError=append:" + pathForUnit(logFile) + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The order of the tests matters. "show" also succeeds for a unit systemd does not know, so a
// missing unit is recognised by its LoadState and not by the exit status. Whatever fits no known
// case, a masked unit for instance, is unavailable.
AgentService::State AgentService::state(const Systemd& systemd) {
  const Outcome shown = systemctl(systemd, {"show", "--property=LoadState", "--property=UnitFileState",
                                            "--property=ActiveState", "--property=SubState", unitName});
  if (shown.status != 0) return State::unavailable;
  const std::string load = propertyValue(shown.output, "LoadState");
  const std::string unitFile = propertyValue(shown.output, "UnitFileState");
  const std::string active = propertyValue(shown.output, "ActiveState");
  if (load == "not-found") return State::notInstalled;
  if (load != "loaded") return State::unavailable;
  const bool enabled = unitFile == "enabled" || unitFile == "enabled-runtime";
  // An empty UnitFileState passes and counts as not enabled; other values, such as "static", are
  // not a state registerService() leaves behind.
  if (!enabled && unitFile != "disabled" && !unitFile.empty()) return State::unavailable;
  // Restart=on-failure keeps a failing agent "activating" between its attempts.
  if (active == "failed" || (active == "activating" && propertyValue(shown.output, "SubState") == "auto-restart")) {
    return State::failed;
  }
  // Reached only after the auto-restart test, so "activating" here means a start in progress and
  // not the pause between two failed attempts.
  if (active == "active" || active == "reloading" || active == "activating") return State::running;
  // A loaded unit that is neither running nor enabled counts as not installed. unregisterService()
  // leaves exactly that, since it keeps the unit file.
  return enabled ? State::stopped : State::notInstalled;
}

std::optional<AgentService::UnitEnd> AgentService::lastEnd(const Systemd& systemd) {
  const Outcome shown = systemctl(systemd, {"show", "--property=Result", "--property=ExecMainCode",
                                            "--property=ExecMainStatus", "--property=SubState", unitName});
  if (shown.status != 0) return std::nullopt;
  const auto number = [&](std::string_view name) {
    const std::string text = propertyValue(shown.output, name);
    int value = 0;
    // from_chars leaves value alone when it finds no number, so a missing or empty property reads
    // as 0, the same as a real 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  };
  UnitEnd end;
  end.result = propertyValue(shown.output, "Result");
  end.mainCode = number("ExecMainCode");
  end.mainStatus = number("ExecMainStatus");
  end.restartPending = propertyValue(shown.output, "SubState") == "auto-restart";
  return end;
}

// Can be repeated: with the unit file up to date and no earlier unit present, only the final
// "enable --now" runs. A refused reload or enable throws with systemctl's message.
void AgentService::registerService(const Systemd& systemd) {
  const auto unitFile = systemd.unitFolder / unitName;
  const std::string text = unitText(systemd.agentExecutable, systemd.logFile);
  bool reload = false;
  const auto legacyUnitFile = systemd.unitFolder / legacyUnitName;
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone is found and removed too.
  if (std::filesystem::exists(std::filesystem::symlink_status(legacyUnitFile, error))) {
    // The earlier unit would start a second agent on the same state folder at the next login.
    systemctl(systemd, {"disable", "--now", legacyUnitName});
    std::filesystem::remove(legacyUnitFile, error);
    reload = true;
  }
  if (WholeFile::readIfExists(unitFile) != text) {
    // The agent appends to the log file before it has ever made the folder itself.
    std::filesystem::create_directories(systemd.logFile.parent_path(), error);
    AgentSetup::writePrivate(text, unitFile);
    reload = true;
  }
  if (reload) {
    // Must come before enabling, or systemd would go on with the unit text it loaded earlier.
    refuseUnlessDone(systemctl(systemd, {"daemon-reload"}), "daemon-reload");
  }
  // "--now" starts a stopped unit but does not restart a running one, so new unit text reaches a
  // running agent only through restart().
  refuseUnlessDone(systemctl(systemd, {"enable", "--now", unitName}), "enable");
}

void AgentService::unregisterService(const Systemd& systemd) {
  refuseUnlessDone(systemctl(systemd, {"disable", "--now", unitName}), "disable");
}

// Gives the exit status, or -1 when systemctl did not run, and leaves the judgement to the caller.
// A stopped unit is started by this as well.
std::int32_t AgentService::restart(const Systemd& systemd) { return systemctl(systemd, {"restart", unitName}).status; }

std::int32_t AgentService::restart() {
  return restart(Systemd::standard(AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory())));
}

// Moves the script's entry into the support folder and returns its new place, which
// restoreScriptLaunchAgent() needs to undo the move. Nothing is returned both when there is no
// entry and when it could not be moved.
std::optional<std::filesystem::path> AgentService::retireScriptLaunchAgent(const AgentSetupPaths& paths) {
  const auto script = scriptAgentPath(paths);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(script, error))) return std::nullopt;
  const auto folder = paths.support / retiredFolderName;
  std::filesystem::create_directories(folder, error);
  const auto destination = folder / (std::string(serviceLabel) + ".plist");
  std::filesystem::remove(destination, error);
  // Each call overwrites error, so only the rename decides; a folder that could not be created
  // shows up here as a failed rename.
  std::filesystem::rename(script, destination, error);
  if (error) return std::nullopt;
  return destination;
}

void AgentService::restoreScriptLaunchAgent(const std::filesystem::path& from, const AgentSetupPaths& paths) {
  std::error_code ignored;
  // The error is dropped so that install() can restore the entry while it passes on the exception
  // that made this necessary.
  std::filesystem::rename(from, scriptAgentPath(paths), ignored);
}

// The functions hold their own copies of paths and systemd, so the Control may outlive both
// arguments. The command runner is copied only as a pointer and must live as long as the Control.
AgentService::Control AgentService::Control::live(const AgentSetupPaths& paths, const Systemd& systemd) {
  Control control;
  control.status = [systemd] { return AgentService::state(systemd); };
  control.registerService = [systemd] { AgentService::registerService(systemd); };
  control.unregisterService = [systemd] { AgentService::unregisterService(systemd); };
  control.kickstart = [systemd] { return AgentService::restart(systemd); };
  control.scriptInstalled = [paths] {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(scriptAgentPath(paths), ignored));
  };
  control.retireScript = [paths] { return AgentService::retireScriptLaunchAgent(paths); };
  control.restoreScript = [paths](const std::filesystem::path& from) {
    AgentService::restoreScriptLaunchAgent(from, paths);
  };
  return control;
}

AgentSetupResult AgentService::install(const AgentSetupPaths& paths, const AgentSetupOptions& options,
                                       const std::filesystem::path& program) {
  static SpawnCommandRunner runner;
  const Systemd systemd = Systemd::standard(paths);
  // The setup function captures by reference, which holds because it is called before this
  // returns. The program is copied within it, so configuration and executable are both in place
  // before the service is first started.
  return install(
      [&] {
        AgentSetupResult result = AgentSetup::ensure(paths, options, opensslTool, RelayEnroller::live(), runner);
        AgentInstalledProgram::install(paths, program);
        return result;
      },
      Control::live(paths, systemd));
}

AgentSetupResult AgentService::install(const std::function<AgentSetupResult()>& setup, const Control& control) {
  // Runs before any control call, so a setup that throws leaves the service and the script's entry
  // untouched.
  const AgentSetupResult result = setup();
  // Failures of these two are judged by the state that follows, not by their errors.
  const auto quietly = [](const std::function<void()>& operation) {
    try {
      operation();
    } catch (const std::exception&) {
    }
  };

  if (control.status() == State::running) {
    if (!control.scriptInstalled()) {
      // A running agent is interrupted only when its configuration changed.
      if (result.configChanged) control.kickstart();
      return result;
    }
    const auto retired = control.retireScript();
    if (!retired) return result;
    quietly(control.registerService);
    // A failed restart, -1 included, gets one further try by registering afresh. Errors are
    // swallowed on the way, because the status below decides whether the script's entry comes
    // back.
    if (control.kickstart() != 0) {
      quietly(control.unregisterService);
      quietly(control.registerService);
    }
    if (control.status() != State::running) control.restoreScript(*retired);
    return result;
  }

  std::optional<std::filesystem::path> retired;
  if (control.scriptInstalled()) retired = control.retireScript();
  try {
    control.registerService();
  } catch (...) {
    // Without this, a failed registration would leave the user with neither the service nor the
    // script's entry.
    if (retired) control.restoreScript(*retired);
    throw;
  }
  // Registration can succeed while the agent fails at once. The script's entry then returns, but
  // the service stays registered and the setup's result is still returned without an exception.
  if (control.status() != State::running && retired) control.restoreScript(*retired);
  return result;
}

}  // namespace kestrova
