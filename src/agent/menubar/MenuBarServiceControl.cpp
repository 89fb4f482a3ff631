#include "agent/menubar/MenuBarServiceControl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "agent/setup/AgentSetup.h"
#include "agent/setup/RelayEnroller.h"
#include "platform/process/CommandRunner.h"

extern char** environ;

namespace kestrova {

namespace {

// Starts `arguments` in a session of its own with its standard streams on /dev/null, so that it
// neither holds the tray's terminal nor dies with it. A thread reaps it should it end while the
// tray still runs.
void startDetached(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int failure = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) throw CommandError(arguments.front(), failure);
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

MenuBarServiceControl MenuBarServiceControl::live() {
  MenuBarServiceControl control;
  control.state = [] {
    return AgentService::state(AgentService::Systemd::standard(AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory())));
  };
  control.install = [](const AgentSetupPaths& paths, const AgentSetupOptions& options) {
    AgentService::install(paths, options);
  };
  control.restart = [] { AgentService::restart(); };
  control.startInBackground = [](const AgentSetupPaths& paths, const AgentSetupOptions& options) {
    static SpawnCommandRunner runner;
    AgentSetup::ensure(paths, options, AgentService::opensslTool, RelayEnroller::live(), runner);
    // The same program and run configuration the user service would start.
    const AgentService::Systemd systemd = AgentService::Systemd::standard(paths);
    startDetached({systemd.agentExecutable.string(), "--run-config"});
  };
  return control;
}

}  // namespace kestrova
