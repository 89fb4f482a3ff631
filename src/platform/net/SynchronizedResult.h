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
      if (result_) return false;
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

 private:
  std::mutex lock_;
  std::condition_variable signal_;
  std::optional<Outcome> result_;
};

}  // namespace kestrova
