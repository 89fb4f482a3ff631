#pragma once

#include <chrono>
#include <stop_token>

#include "platform/time/Clock.h"

namespace kestrova {

// Seconds as configured (a double) to a wait the clock can count: not-a-number and anything below
// zero give zero, anything past a century gives a century, so no conversion can overflow.
std::chrono::microseconds v3Duration(double seconds);

// The monotonic reading of `clock` in seconds.
double v3MonotonicSeconds(const Clock& clock);

// Waits `duration` on `clock`, ending early when `stop` is requested. Throws
// URLError(cancelled) when stop was requested, before or during the wait.
void v3SleepFor(const Clock& clock, std::chrono::microseconds duration, std::stop_token stop);

}  // namespace kestrova
