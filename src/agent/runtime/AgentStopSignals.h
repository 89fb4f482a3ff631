#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <thread>

namespace kestrova {

// SIGINT and SIGTERM as a request to stop, taken on a thread of its own through a signalfd rather
// than in a handler that interrupts whatever thread the kernel picks. The first signal calls
// `onStop` with its number; a second one, while the process shuts down, ends it at once with
// status 128 + the signal number, as the signal itself would have.
//
// Construct it before any other thread starts: the two signals are blocked in the constructing
// thread, every thread started afterwards inherits that mask, and so no thread takes them in the
// default way. The destructor stops the watcher and restores the previous mask.
class AgentStopSignals {
 public:
  explicit AgentStopSignals(std::function<void(int signal)> onStop);  // throws std::system_error
  ~AgentStopSignals();
  AgentStopSignals(const AgentStopSignals&) = delete;
  AgentStopSignals& operator=(const AgentStopSignals&) = delete;

  // "SIGINT", "SIGTERM", or "signal <n>".
  static std::string name(int signal);

 private:
  void watch();

  std::function<void(int)> onStop_;
  sigset_t previousMask_;
  int signalFd_ = -1;
  int quitFd_ = -1;  // eventfd: tells the watcher to end
  std::thread watcher_;
};

}  // namespace kestrova
