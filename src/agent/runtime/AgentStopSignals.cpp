/*
 * Turns SIGINT and SIGTERM into data a watcher thread can poll for, beside an eventfd that ends
 * it. The constructor blocks the signals, opens both descriptors and then starts the thread; the
 * destructor wakes and joins it before closing what it polls.
 */
#include "agent/runtime/AgentStopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kestrova {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

AgentStopSignals::AgentStopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  const sigset_t signals = stopSignals();
  // Blocked before the signalfd is read: an unblocked signal would take its default action instead
  // of queueing there.
  if (const int failure = ::pthread_sigmask(SIG_BLOCK, &signals, &previousMask_); failure != 0) {
    throw std::system_error(failure, std::generic_category(), "pthread_sigmask");
  }
  signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
  quitFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || quitFd_ < 0) {
    // Kept before the clean-up, whose close calls may overwrite errno.
    const int failure = errno;
    if (signalFd_ >= 0) ::close(signalFd_);
    if (quitFd_ >= 0) ::close(quitFd_);
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    throw std::system_error(failure, std::generic_category(), "signalfd");
  }
  watcher_ = std::thread([this] { watch(); });
}

AgentStopSignals::~AgentStopSignals() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(quitFd_, &one, sizeof one);
  watcher_.join();
  ::close(signalFd_);
  ::close(quitFd_);
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void AgentStopSignals::watch() {
  bool stopping = false;
  for (;;) {
    pollfd watched[2] = {{signalFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first: a signal arriving together with the quit request stays pending, and acts once
    // the destructor restores a mask that lets it through.
    if (watched[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    // Whoever asks twice does not want to wait for a shutdown that seems stuck.
    if (stopping) ::_exit(128 + signal);
    stopping = true;
    // Runs on the watcher thread, so until it returns a second signal is not read and cannot force
    // the exit.
    onStop_(signal);
  }
}

std::string AgentStopSignals::name(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

}  // namespace kestrova
