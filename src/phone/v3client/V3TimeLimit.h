#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "phone/v3client/V3TransportError.h"
#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

// The timer of one withV3Timeout call: from construction it runs until the limit (at least 0.05 s)
// and then requests stop of token(); a stop of `outer` is passed on at once. finish() tells the
// timer the operation has ended. On the system clock the limit is an entry in V3Deadlines, so that
// an exchange costs no thread hand-off; on any other clock (a test's) a thread of ParkedThreads
// waits on that clock, and finish() waits until it has let go of the clock.
class V3TimeLimit {
 public:
  static constexpr double minimumSeconds = 0.05;

  V3TimeLimit(double seconds, const Clock& clock, std::stop_token outer);
  ~V3TimeLimit();
  V3TimeLimit(const V3TimeLimit&) = delete;
  V3TimeLimit& operator=(const V3TimeLimit&) = delete;

  std::stop_token token() const { return shared_->source.get_token(); }
  // True when the limit passed before the operation ended. Call once the operation has returned.
  bool finish();

 private:
  // What the timer holds: it may still be running when the limit is gone.
  struct Shared {
    std::stop_source source;
    Semaphore operationEnded;
    std::mutex lock;  // decides which came first
    bool ended = false;
    bool expired = false;
  };

  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  const bool onSystemClock_;
  std::uint64_t ticket_ = 0;  // in V3Deadlines, on the system clock
  std::optional<std::stop_callback<std::function<void()>>> forwardOuterStop_;
  bool finished_ = false;  // finish() has returned
  // Set by the waiting thread once it is done with the clock (on other clocks).
  std::shared_ptr<std::promise<void>> timerDone_ = std::make_shared<std::promise<void>>();
  std::future<void> timerLeft_ = timerDone_->get_future();
};

// Runs operation(stop) on the calling thread under a stop source that fires at the limit (floor
// 0.05 s, measured on `clock`) or when `outer` is requested, and returns only once the operation
// has returned. The result is that of whichever ended first: the operation's value or error, or
// V3TransportError(timedOut) when the limit passed first (the operation's late outcome is then
// dropped). An operation that ignores its stop token holds back the time-out until it ends. An
// empty optional returned by the operation is a value like any other, never a time-out.
template <class Operation>
auto withV3Timeout(double seconds, Operation&& operation, const Clock& clock = SystemClock::shared(),
                   std::stop_token outer = {}) -> std::invoke_result_t<Operation&, std::stop_token> {
  using Result = std::invoke_result_t<Operation&, std::stop_token>;
  V3TimeLimit limit(seconds, clock, std::move(outer));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      operation(limit.token());
    } catch (...) {
      failure = std::current_exception();
    }
    if (limit.finish()) throw V3TransportError(V3TransportError::Case::timedOut);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> value;
    try {
      value.emplace(operation(limit.token()));
    } catch (...) {
      failure = std::current_exception();
    }
    if (limit.finish()) throw V3TransportError(V3TransportError::Case::timedOut);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
}

}  // namespace kestrova
