#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "agent/common/AgentDuration.h"
#include "agent/common/AgentError.h"
#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

// Bounds remote work by a time-out. The operation runs on a thread of its own while the caller
// waits on the clock for it or for the time-out:
//   - the operation returns first: its value is returned;
//   - the operation throws first: its exception is rethrown;
//   - the time-out comes first: stop is requested on the operation's token, and once the
//     operation has ended (the race never leaves work running behind it) the time-out error is
//     thrown; a late value or error of the operation is discarded.
// So an operation that ignores its stop token delays the time-out until it returns.
//
// The time-out is converted with durationOfSeconds before use: not-a-number and non-positive
// values time out at once, infinite and huge ones are capped at about 31 years, so no value can
// overflow the timer.
class AgentTimeoutRace {
 public:
  template <class T>
  using Operation = std::function<T(std::stop_token)>;

  template <class T>
  static T withCloudKitDrainTimeout(double seconds, Operation<T> operation, const Clock& clock) {
    return run<T>(seconds, std::move(operation), clock, &AgentError::cloudKitDrainTimedOut);
  }

  template <class T>
  static T withCloudKitSnapshotUploadTimeout(double seconds, Operation<T> operation, const Clock& clock) {
    return run<T>(seconds, std::move(operation), clock, &AgentError::cloudKitSnapshotUploadTimedOut);
  }

 private:
  template <class T>
  static T run(double seconds, Operation<T> operation, const Clock& clock, AgentError (*timedOut)(double)) {
    Semaphore finished;
    std::optional<T> value;
    std::exception_ptr failure;
    std::jthread worker([&](std::stop_token stop) {
      try {
        value.emplace(operation(stop));
      } catch (...) {
        failure = std::current_exception();
      }
      finished.signal();
    });
    const bool operationEnded = clock.waitFor(finished, durationOfSeconds(seconds));
    if (!operationEnded) worker.request_stop();
    worker.join();  // the value and failure are written before the signal and read only after the join
    if (!operationEnded) throw timedOut(seconds);
    if (failure) std::rethrow_exception(failure);
    if (!value) throw timedOut(seconds);
    return std::move(*value);
  }
};

}  // namespace kestrova
