#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

// One program to run: an argument vector (arguments[0] is looked up on PATH unless it holds a
// "/"), never a shell, so nothing in an argument is ever read as shell syntax.
struct Command {
  std::vector<std::string> arguments;
  // Set for the child only, on top of this process's environment (a secret handed to a tool
  // travels here, never in argv, which every local user can read).
  std::vector<std::pair<std::string, std::string>> environment;
  std::string standardInput;  // written to the child's stdin, which is then closed
  std::optional<std::filesystem::path> workingDirectory;
  // The child is killed (SIGKILL) once this passes; the result then has timedOut set.
  std::optional<std::chrono::milliseconds> timeLimit;
  // Each of stdout and stderr keeps at most this many bytes; the rest is read and dropped.
  std::size_t outputLimit = 1 << 20;
};

struct CommandResult {
  int exitStatus = -1;      // the exit code; -1 when the child ended by a signal
  int terminatingSignal = 0;
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;

  bool succeeded() const { return exitStatus == 0 && !timedOut; }
};

// The program could not be started at all (not found, not executable, no resources). A program
// that starts and fails is a CommandResult, not this.
class CommandError : public std::runtime_error {
 public:
  CommandError(std::string program, int errorNumber);
  const std::string& program() const { return program_; }
  int errorNumber() const { return errorNumber_; }

 private:
  std::string program_;
  int errorNumber_;
};

// Runs programs and waits for them. The seam tests replace to record argument vectors or to fake
// a tool's answers.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Throws CommandError when the program cannot be started.
  virtual CommandResult run(const Command& command) = 0;
};

// posix_spawnp with pipes for all three standard streams, read and written without blocking each
// other; every other descriptor of this process stays closed in the child (all ours are O_CLOEXEC).
class SpawnCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const Command& command) override;
};

}  // namespace kestrova
