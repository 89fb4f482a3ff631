/*
 * Blocks the calling thread in poll() on two descriptors, a one-shot timer and an event that a
 * stop request makes readable, and returns when either is ready.
 */
#include "agent/menubar/MenuBarSleeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <system_error>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

void BootClockMenuBarSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stop) {
  if (duration <= std::chrono::nanoseconds::zero() || stop.stop_requested()) return;

  // A boot-clock timer and an event the stop request writes: poll() wakes for whichever comes first.
  FileDescriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
  FileDescriptor stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!timer.valid() || !stopped.valid()) throw std::system_error(errno, std::generic_category(), "sleep timer");

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  itimerspec due{};
  // tv_nsec must stay below one billion, so whole seconds are split off: 1.5 s becomes 1 and
  // 500000000. Both fields zero would disarm the timer, which the early return for zero or less
  // rules out.
  due.it_value.tv_sec = static_cast<time_t>(seconds.count());
  due.it_value.tv_nsec = static_cast<long>((duration - seconds).count());
  if (::timerfd_settime(timer.get(), 0, &due, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "sleep timer");
  }

  const int stoppedFd = stopped.get();
  // A stop requested before this line runs the callback right here, so it is not lost. Declared
  // after the descriptor, the callback is unregistered before the descriptor closes.
  std::stop_callback onStop(stop, [stoppedFd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stoppedFd, &one, sizeof one);
  });
  pollfd watched[2] = {{timer.get(), POLLIN, 0}, {stoppedFd, POLLIN, 0}};
  // A signal only repeats the wait; the timer keeps running, so interruptions do not lengthen the
  // sleep.
  while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace kestrova
