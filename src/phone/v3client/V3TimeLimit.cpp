/*
 * Races an operation's end against a deadline, with one mutex deciding the winner. The constructor
 * arms the timer, whose expiry requests stop through shared state, and finish() disarms it and
 * reports the outcome.
 */
#include "phone/v3client/V3TimeLimit.h"

#include <algorithm>

#include "phone/v3client/V3Deadlines.h"
#include "phone/v3client/V3Seconds.h"
#include "platform/net/ParkedThreads.h"

namespace kestrova {

V3TimeLimit::V3TimeLimit(double seconds, const Clock& clock, std::stop_token outer)
    : onSystemClock_(&clock == &SystemClock::shared()) {
  // The raw pointer is sound because this member is declared after shared_ and so is destroyed
  // first. An `outer` already stopped fires here at once.
  forwardOuterStop_.emplace(std::move(outer), std::function<void()>([shared = shared_.get()] { shared->source.request_stop(); }));
  // Written so that not-a-number also takes the floor.
  const auto limit = v3Duration(seconds > minimumSeconds ? seconds : minimumSeconds);
  const auto start = clock.monotonicNow();
  // Comparing with the room left avoids overflow in start + limit.
  const auto room = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::time_point::max() - start);
  const auto deadline = limit >= room ? std::chrono::steady_clock::time_point::max() : start + limit;
  const auto expire = [shared = shared_] {
    std::lock_guard lock(shared->lock);
    if (!shared->ended) {
      shared->expired = true;
      shared->source.request_stop();
    }
  };
  if (onSystemClock_) {
    ticket_ = V3Deadlines::shared().add(deadline, expire);
    return;
  }
  ParkedThreads::shared().run([shared = shared_, &clock, deadline, expire, done = timerDone_] {
    if (!clock.waitUntil(shared->operationEnded, deadline)) expire();
    done->set_value();
  });
}

V3TimeLimit::~V3TimeLimit() {
  if (!finished_) finish();
}

bool V3TimeLimit::finish() {
  {
    // Marked before disarming, so a timer firing from now on changes nothing.
    std::lock_guard lock(shared_->lock);
    shared_->ended = true;
  }
  if (!finished_) {
    if (onSystemClock_) {
      V3Deadlines::shared().cancel(ticket_);
    } else {
      shared_->operationEnded.signal();
      // The thread holds `clock` by reference; waiting here keeps it from being used after the
      // caller lets it go.
      timerLeft_.wait();
    }
  }
  finished_ = true;
  std::lock_guard lock(shared_->lock);
  return shared_->expired;
}

}  // namespace kestrova
