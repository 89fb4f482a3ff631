#pragma once

#include <chrono>
#include <cmath>

namespace kestrova {

// Seconds as a double (how intervals and time-outs are configured) to the microseconds that
// clocks and waits take. Conversion is checked, not trusted: not-a-number and negative values
// give 0, and anything above the cap (about 31 years) gives the cap, so no later addition to a
// date or conversion to nanoseconds can overflow.
inline std::chrono::microseconds durationOfSeconds(double seconds) {
  constexpr double kCapSeconds = 1e9;
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  if (seconds > kCapSeconds) seconds = kCapSeconds;
  return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

inline double secondsOf(std::chrono::microseconds duration) { return static_cast<double>(duration.count()) / 1e6; }

}  // namespace kestrova
