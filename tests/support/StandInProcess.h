#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kestrova::testing {

// A test peer of our own (tools/) as a child process for the length of a test: started by argument
// vector with its standard output on a pipe, whose first line (where a stand-in says which ports
// it took) is read back, and ended by its process id with SIGTERM.
class StandInProcess {
 public:
  // Throws std::runtime_error("cannot start <name>") when the program cannot be started.
  StandInProcess(const std::string& program, const std::vector<std::string>& options, const std::string& name) {
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + name);
    }
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
    ::close(out[0]);
  }
  ~StandInProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // What the program wrote before its first line feed (all of it, when it ended without one).
  const std::string& firstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

}  // namespace kestrova::testing
