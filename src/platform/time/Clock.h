#pragma once

#include <chrono>
#include <mutex>

#include "platform/time/Date.h"

namespace kestrova {

// The wall clock and a monotonic clock, behind one seam so that time-outs, intervals and dates can
// be driven by tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  Date now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  static const SystemClock& shared();
};

// A clock that moves only when told to. Both readings advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Date start = dates::fromWholeSeconds(1'700'000'000));
  Date now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  void advance(std::chrono::microseconds by);
  // Moves the wall clock only (the monotonic reading never goes back).
  void setWallClock(Date date);

 private:
  mutable std::mutex mutex_;
  Date wall_;
  std::chrono::steady_clock::time_point monotonic_;
};

}  // namespace kestrova
