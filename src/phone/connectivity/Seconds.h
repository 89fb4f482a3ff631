#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrova::connectivity {

// Seconds as the route code counts them (doubles) to microseconds for the clock: a negative or NaN
// count is zero and a count past the 64-bit range is its end, where a plain cast would be undefined.
inline std::chrono::microseconds microsecondsOf(double seconds) {
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  const double micros = seconds * 1e6;
  if (micros >= 9.2e18) return std::chrono::microseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

inline double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace kestrova::connectivity
