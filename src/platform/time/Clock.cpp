#include "platform/time/Clock.h"

namespace kestrova {

Date SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point SystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

const SystemClock& SystemClock::shared() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(Date start) : wall_(start), monotonic_(std::chrono::hours(1)) {}

Date FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeClock::advance(std::chrono::microseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += by;
  monotonic_ += by;
}

void FakeClock::setWallClock(Date date) {
  std::lock_guard lock(mutex_);
  wall_ = date;
}

}  // namespace kestrova
