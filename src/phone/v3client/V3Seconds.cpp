/*
 * Converts configured seconds into clock waits and provides a sleep that a stop token can cut
 * short.
 */
#include "phone/v3client/V3Seconds.h"

#include <cmath>

#include "platform/net/URLError.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

std::chrono::microseconds v3Duration(double seconds) {
  constexpr double century = 100.0 * 365.25 * 24 * 3600;
  // Negated because every comparison with not-a-number is false, which sends it here as well.
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  if (seconds >= century) seconds = century;
  // Rounded up, so 0.0000001 s waits one microsecond instead of none.
  return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(seconds * 1'000'000.0)));
}

double v3MonotonicSeconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.monotonicNow().time_since_epoch()).count();
}

void v3SleepFor(const Clock& clock, std::chrono::microseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
  Semaphore wake;
  {
    // Destroying the callback waits for one already running, so `wake` must outlive it.
    std::stop_callback onStop(stop, [&wake] { wake.signal(); });
    clock.waitFor(wake, duration);
  }
  if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
}

}  // namespace kestrova
