#pragma once

#include <chrono>
#include <stop_token>

namespace kestrova {

// The tray's pauses: between polls, between retries, before the refresh after an installation.
// They are measured on a clock that keeps counting while the machine is suspended, so a poll due
// during a suspend happens right after the wake rather than a whole interval later.
class MenuBarSleeper {
 public:
  virtual ~MenuBarSleeper() = default;
  // Returns once `duration` has passed, or as soon as `stop` is requested; at once for zero or less.
  virtual void sleep(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

// Sleeps on CLOCK_BOOTTIME, which counts suspended time. A stop request ends the sleep at once.
class BootClockMenuBarSleeper final : public MenuBarSleeper {
 public:
  void sleep(std::chrono::nanoseconds duration, std::stop_token stop) override;
};

}  // namespace kestrova
