#include "phone/v3client/V3TimeLimit.h"

#include <algorithm>

#include "phone/v3client/V3Seconds.h"

namespace kestrova {

V3TimeLimit::V3TimeLimit(double seconds, const Clock& clock, std::stop_token outer) {
  forwardOuterStop_.emplace(std::move(outer), std::function<void()>([this] { source_.request_stop(); }));
  // Written so that not-a-number also takes the floor.
  const auto limit = v3Duration(seconds > minimumSeconds ? seconds : minimumSeconds);
  const auto start = clock.monotonicNow();
  const auto room = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::time_point::max() - start);
  const auto deadline = limit >= room ? std::chrono::steady_clock::time_point::max() : start + limit;
  timer_ = std::thread([this, &clock, deadline] {
    if (clock.waitUntil(operationEnded_, deadline)) return;
    std::lock_guard lock(lock_);
    if (ended_) return;
    expired_ = true;
    source_.request_stop();
  });
}

V3TimeLimit::~V3TimeLimit() {
  if (timer_.joinable()) finish();
}

bool V3TimeLimit::finish() {
  {
    std::lock_guard lock(lock_);
    ended_ = true;
  }
  operationEnded_.signal();
  if (timer_.joinable()) timer_.join();
  std::lock_guard lock(lock_);
  return expired_;
}

}  // namespace kestrova
