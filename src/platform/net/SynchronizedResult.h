#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <variant>

namespace kestrova {

// A one-shot box through which a thread waits at most a time-out for work done on another thread.
// The first outcome stored wins and later ones are dropped; an outcome that arrives after the waiter
// gave up stays in the box unread. Safe to use from any thread.
template <class T>
class SynchronizedResult {
 public:
  using Outcome = std::variant<T, std::exception_ptr>;

  // Stores the outcome unless one is stored already. True when this call stored it.
  bool complete(Outcome outcome) {
    {
      std::lock_guard guard(lock_);
      if (result_ || taken_) return false;
      result_ = std::move(outcome);
    }
    signal_.notify_all();
    return true;
  }

  // The stored outcome, or nothing when `timeout` passes first. Never fails.
  std::optional<Outcome> wait(std::chrono::microseconds timeout) {
    std::unique_lock guard(lock_);
    if (!signal_.wait_for(guard, timeout, [this] { return result_.has_value(); })) return std::nullopt;
    return result_;
  }

  // As wait(), but the outcome is moved out rather than copied: a large result (a file's bytes) is
  // handed over without a copy. The box is empty afterwards; for the one waiter of a box.
  std::optional<Outcome> take(std::chrono::microseconds timeout) {
    std::unique_lock guard(lock_);
    if (!signal_.wait_for(guard, timeout, [this] { return result_.has_value(); })) return std::nullopt;
    std::optional<Outcome> taken = std::move(result_);
    result_.reset();
    taken_ = true;  // still the first outcome: later ones are dropped as before
    return taken;
  }

 private:
  std::mutex lock_;
  std::condition_variable signal_;
  std::optional<Outcome> result_;
  bool taken_ = false;
};

}  // namespace kestrova
