#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/net/SynchronizedResult.h"

namespace kestrova {

// Runs blocking calls that may hang (opening and reading files on a dead mount or a FIFO) on threads
// of its own, so that the caller waits at most a time-out. Work whose caller stopped waiting keeps
// running on its thread until it returns; such stragglers are counted, and once `maxAbandoned` of
// them are still running, new work is refused at once rather than tying up yet another thread.
// Idle threads are kept for reuse, at most `maxIdleThreads` of them. Safe to use from any thread.
class TimedWorkPool {
 public:
  template <class T>
  struct Result {
    enum class Kind { value, failed, timedOut, refused };
    Kind kind = Kind::refused;
    std::optional<T> value;       // for Kind::value
    std::exception_ptr error;     // for Kind::failed: what the work threw
  };

  explicit TimedWorkPool(std::size_t maxAbandoned = 8, std::size_t maxIdleThreads = 4);
  // Idle threads end; threads still busy end when their work returns.
  ~TimedWorkPool();
  TimedWorkPool(const TimedWorkPool&) = delete;
  TimedWorkPool& operator=(const TimedWorkPool&) = delete;

  // The process-wide pool of the timed file reads; never destroyed.
  static TimedWorkPool& shared();

  // Runs `work` on a pool thread and waits for it at most `timeout`.
  template <class T>
  Result<T> run(std::function<T()> work, std::chrono::microseconds timeout) {
    auto ticket = std::make_shared<Ticket<T>>();
    const bool accepted = submit(ticket->abandonment, [ticket, work = std::move(work)] {
      typename SynchronizedResult<T>::Outcome outcome;
      try {
        outcome = work();
      } catch (...) {
        outcome = std::current_exception();
      }
      ticket->box.complete(std::move(outcome));
    });
    Result<T> result;
    if (!accepted) return result;
    auto outcome = ticket->box.take(timeout);
    if (!outcome) {
      abandon(ticket->abandonment);
      result.kind = Result<T>::Kind::timedOut;
      return result;
    }
    if (auto* value = std::get_if<T>(&*outcome)) {
      result.kind = Result<T>::Kind::value;
      result.value = std::move(*value);
    } else {
      result.kind = Result<T>::Kind::failed;
      result.error = std::get<std::exception_ptr>(*outcome);
    }
    return result;
  }

  // Work still running after its caller gave up on it.
  std::size_t abandonedCount() const;

 private:
  struct State;
  // Decides between "the worker finished" and "the waiter gave up", whichever comes first.
  struct Abandonment {
    std::mutex lock;
    bool finished = false;
    bool abandoned = false;
  };
  template <class T>
  struct Ticket {
    SynchronizedResult<T> box;
    std::shared_ptr<Abandonment> abandonment = std::make_shared<Abandonment>();
  };

  bool submit(const std::shared_ptr<Abandonment>& abandonment, std::function<void()> job);
  void abandon(const std::shared_ptr<Abandonment>& abandonment);

  std::shared_ptr<State> state_;
};

}  // namespace kestrova
