/*
 * Starts a program with posix_spawnp, feeds its standard input and collects both output streams in
 * one poll loop, then reaps it and reports how it ended. Three pipes join the two processes; an
 * end set to -1 counts as closed, and that state decides what the loop polls and when it stops.
 * Arguments and environment are built before the spawn, and the child's pipe ends are closed here
 * right after it.
 */
#include "platform/process/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace kestrova {

CommandError::CommandError(std::string program, int errorNumber)
    : std::runtime_error("could not start " + program + ": " + std::strerror(errorNumber)),
      program_(std::move(program)),
      errorNumber_(errorNumber) {}

namespace {

// Both ends of one pipe, closed early or by the destructor, so that a throw from run() leaves no
// descriptor open. The -1 left by a close makes a second one harmless.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw CommandError("pipe", errno);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (readEnd >= 0) ::close(readEnd);
    readEnd = -1;
  }
  void closeWrite() {
    if (writeEnd >= 0) ::close(writeEnd);
    writeEnd = -1;
  }
};

// Merges by name in first-seen order: with A=1 and B=2 inherited and B=3 and C=4 set by the
// command, the child gets A=1, B=3, C=4. A name inherited twice keeps its first value, one the
// command sets twice its last.
std::vector<std::string> childEnvironment(const Command& command) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const auto name = text.substr(0, equals);
    if (values.emplace(name, text.substr(equals + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : command.environment) {
    if (values.count(name) == 0) order.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> result;
  result.reserve(order.size());
  for (const auto& name : order) result.push_back(name + "=" + values[name]);
  return result;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child that exits without reading its input would raise SIGPIPE here, which ends a process that
// has not ignored it; the signal is held back for the write and a pending one taken off again.
ssize_t writeWithoutSIGPIPE(int fd, const char* data, std::size_t size) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE) {
    // A zero timeout keeps the call below from waiting when no SIGPIPE is pending.
    const timespec noWait{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The calls since the write may have changed errno, by which run() tells a full pipe from a
  // closed one.
  errno = writeError;
  return written;
}

}  // namespace

CommandResult SpawnCommandRunner::run(const Command& command) {
  if (command.arguments.empty() || command.arguments.front().empty()) throw CommandError("(no program)", EINVAL);
  const std::string& program = command.arguments.front();

  Pipe input;
  Pipe output;
  Pipe errors;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps descriptors 0 to 2 while the
  // pipes' own ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, input.readEnd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.writeEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.writeEnd, STDERR_FILENO);
  if (command.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, command.workingDirectory->c_str());

  // Signals this process ignores or blocks would otherwise stay so in the child.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigset_t noneBlocked;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &noneBlocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv needs writable char pointers: it points into these copies, which must stay alive and
  // unchanged until the spawn returns.
  std::vector<std::string> argumentCopies = command.arguments;
  std::vector<char*> argv;
  for (auto& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts = childEnvironment(command);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t child = 0;
  const int spawnError = ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) throw CommandError(program, spawnError);

  // As long as this process held a write end of the output pipes, the reads below would not reach
  // end of stream.
  input.closeRead();
  output.closeWrite();
  errors.closeWrite();
  setNonBlocking(input.writeEnd);
  setNonBlocking(output.readEnd);
  setNonBlocking(errors.readEnd);
  if (command.standardInput.empty()) input.closeWrite();

  CommandResult result;
  std::size_t inputWritten = 0;
  const auto deadline = command.timeLimit ? std::optional(std::chrono::steady_clock::now() + *command.timeLimit)
                                          : std::nullopt;
  auto readInto = [&](Pipe& pipe, std::string& kept) {
    char buffer[16384];
    for (;;) {
      const ssize_t count = ::read(pipe.readEnd, buffer, sizeof buffer);
      if (count > 0) {
        // With a limit of 10, 8 bytes kept and 5 read, room is 2 and two bytes are appended. After
        // that room is 0, yet reading goes on, so that the child does not block on a full pipe.
        const auto room = command.outputLimit - std::min(command.outputLimit, kept.size());
        kept.append(buffer, std::min(room, static_cast<std::size_t>(count)));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;
      pipe.closeRead();  // end of stream or a read error
      return;
    }
  };

  // Unsent input alone does not keep the loop going: it ends once both output streams have.
  while (output.readEnd >= 0 || errors.readEnd >= 0) {
    pollfd watched[3];
    nfds_t count = 0;
    if (input.writeEnd >= 0) watched[count++] = {input.writeEnd, POLLOUT, 0};
    if (output.readEnd >= 0) watched[count++] = {output.readEnd, POLLIN, 0};
    if (errors.readEnd >= 0) watched[count++] = {errors.readEnd, POLLIN, 0};
    int waitMilliseconds = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(child, SIGKILL);
        result.timedOut = true;
        break;
      }
      // With 2500 ms left this waits at most 1000 and then looks at the clock again; the cap also
      // keeps the value within an int.
      waitMilliseconds = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    const int ready = ::poll(watched, count, waitMilliseconds);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // revents is not consulted: once anything is ready each open pipe is tried, and one that is
    // not ready gives EAGAIN.
    if (input.writeEnd >= 0) {
      const ssize_t written = writeWithoutSIGPIPE(input.writeEnd, command.standardInput.data() + inputWritten,
                                                  command.standardInput.size() - inputWritten);
      // A write may take only part: if 60 of 100 bytes went out, the next one starts at offset 60
      // with 40 left.
      if (written > 0) inputWritten += static_cast<std::size_t>(written);
      // A child that stops reading early (EPIPE) simply gets no more input.
      if (inputWritten == command.standardInput.size() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
        input.closeWrite();
      }
    }
    if (output.readEnd >= 0) readInto(output, result.standardOutput);
    if (errors.readEnd >= 0) readInto(errors, result.standardError);
  }
  input.closeWrite();

  int status = 0;
  // Also collects the child killed at the deadline, which would otherwise stay a zombie.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.terminatingSignal = WTERMSIG(status);
  return result;
}

}  // namespace kestrova
