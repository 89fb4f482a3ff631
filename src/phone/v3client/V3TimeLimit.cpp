#include "phone/v3client/V3TimeLimit.h"

#include <algorithm>

#include "phone/v3client/V3Seconds.h"
#include "phone/v3client/V3TimerThreads.h"

namespace kestrova {

V3TimeLimit::V3TimeLimit(double seconds, const Clock& clock, std::stop_token outer) {
  forwardOuterStop_.emplace(std::move(outer), std::function<void()>([this] { source_.request_stop(); }));
  // Written so that not-a-number also takes the floor.
  const auto limit = v3Duration(seconds > minimumSeconds ? seconds : minimumSeconds);
  const auto start = clock.monotonicNow();
  const auto room = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::time_point::max() - start);
  const auto deadline = limit >= room ? std::chrono::steady_clock::time_point::max() : start + limit;
  V3TimerThreads::shared().run([this, &clock, deadline, done = timerDone_] {
    if (!clock.waitUntil(operationEnded_, deadline)) {
      std::lock_guard lock(lock_);
      if (!ended_) {
        expired_ = true;
        source_.request_stop();
      }
    }
    done->set_value();
  });
}

V3TimeLimit::~V3TimeLimit() {
  if (!finished_) finish();
}

bool V3TimeLimit::finish() {
  {
    std::lock_guard lock(lock_);
    ended_ = true;
  }
  operationEnded_.signal();
  if (!finished_) timerLeft_.wait();
  finished_ = true;
  std::lock_guard lock(lock_);
  return expired_;
}

}  // namespace kestrova
