#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "phone/connectivity/OriginScope.h"

namespace kestrova {

// One run of some per-origin work at a time (a refresh, say): callers that arrive while it
// runs wait for it and share its outcome instead of starting another.
template <class Outcome>
class OriginSingleFlight {
 public:
  OriginSingleFlight() = default;
  OriginSingleFlight(const OriginSingleFlight&) = delete;
  OriginSingleFlight& operator=(const OriginSingleFlight&) = delete;

  // With a run in flight: waits for it and returns its outcome; neither function is called.
  // Otherwise `start` runs under the lock, so no other caller slips in between its check and the
  // start: an outcome from it ends the call (nothing runs); nothing lets `work` run on this thread,
  // its outcome shared with whoever joined meanwhile. An exception of `work` reaches this caller and
  // the joined ones alike, and the next call starts afresh.
  Outcome run(const std::function<std::optional<Outcome>()>& start, const std::function<Outcome()>& work) {
    std::promise<Outcome> promise;
    {
      std::unique_lock guard(lock_);
      if (inFlight_) {
        const auto running = *inFlight_;
        ++waiting_;
        guard.unlock();
        // Counted down on every way out, a rethrown error of the run included.
        struct Waiting {
          OriginSingleFlight& flight;
          ~Waiting() {
            std::lock_guard done(flight.lock_);
            --flight.waiting_;
          }
        } waiting{*this};
        return running.get();
      }
      if (auto ended = start()) return std::move(*ended);
      inFlight_ = promise.get_future().share();
    }
    try {
      Outcome outcome = work();
      finish();
      promise.set_value(outcome);
      return outcome;
    } catch (...) {
      finish();
      promise.set_exception(std::current_exception());
      throw;
    }
  }

  // Callers waiting right now for a run another caller started (for diagnostics and tests).
  std::size_t waitingCallers() {
    std::lock_guard guard(lock_);
    return waiting_;
  }

 private:
  void finish() {
    std::lock_guard guard(lock_);
    inFlight_.reset();
  }

  std::mutex lock_;
  std::size_t waiting_ = 0;
  std::optional<std::shared_future<Outcome>> inFlight_;
};

// The process's one T per origin scope, made on first use: one for every legacy scope, whatever its
// app group, and one per other scope (both of its fields count).
template <class T>
class OriginScopedInstances {
 public:
  std::shared_ptr<T> shared(const OriginScope& scope) {
    if (scope.isLegacy()) return legacy_;
    std::lock_guard guard(lock_);
    auto& instance = byScope_[scope];
    if (!instance) instance = std::make_shared<T>();
    return instance;
  }

  // Forgets a non-legacy scope's instance; its holders keep it. The legacy one stays.
  void remove(const OriginScope& scope) {
    if (scope.isLegacy()) return;
    std::lock_guard guard(lock_);
    byScope_.erase(scope);
  }

 private:
  const std::shared_ptr<T> legacy_ = std::make_shared<T>();
  std::mutex lock_;
  std::unordered_map<OriginScope, std::shared_ptr<T>> byScope_;
};

}  // namespace kestrova
