#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/files/ServedDiskCalls.h"
#include "platform/net/SynchronizedResult.h"

namespace kestrova {

// Runs blocking calls that may hang (opening and reading files on a dead mount or a FIFO) on threads
// of its own, so that the caller waits at most a time-out. Work whose caller stopped waiting keeps
// running on its thread until it returns; such stragglers are counted, and once `maxAbandoned` of
// them are still running, new work is refused at once rather than tying up yet another thread.
//
// Work is pooled by the served folder it reads (its root's path, as ServedDiskCalls names roots):
// stragglers are counted per folder and refuse only that folder's new work, so that reads left on
// one folder's hung disk never refuse another folder's. Work on a folder runs as a call on it, a
// ServedDiskCalls mark under the folder's path for as long as the work runs (renewed by the work's
// own steps, ServedDiskCalls::progressed): work that stands still shows the folder as not
// answering. Work on no folder ("") is counted among itself and carries no mark.
//
// Idle threads are kept for reuse by any folder, at most `maxIdleThreads` of them. Safe to use from
// any thread.
class TimedWorkPool {
 public:
  template <class T>
  struct Result {
    enum class Kind { value, failed, timedOut, refused };
    Kind kind = Kind::refused;
    std::optional<T> value;       // for Kind::value
    std::exception_ptr error;     // for Kind::failed: what the work threw
  };

  // `calls` counts the work on folders; it must outlive every worker.
  explicit TimedWorkPool(std::size_t maxAbandoned = 8, std::size_t maxIdleThreads = 4,
                         ServedDiskCalls& calls = ServedDiskCalls::shared());
  // Idle threads end; threads still busy end when their work returns.
  ~TimedWorkPool();
  TimedWorkPool(const TimedWorkPool&) = delete;
  TimedWorkPool& operator=(const TimedWorkPool&) = delete;

  // The process-wide pool of the timed file reads; never destroyed.
  static TimedWorkPool& shared();

  // Runs `work` on a pool thread as a call on `folder` and waits for it at most `timeout`; refused
  // while `folder` has maxAbandoned stragglers still running.
  template <class T>
  Result<T> run(const std::string& folder, std::function<T()> work, std::chrono::microseconds timeout) {
    auto ticket = std::make_shared<Ticket<T>>();
    auto job = [ticket, work = std::move(work), &calls = calls_, folder] {
      typename SynchronizedResult<T>::Outcome outcome;
      {
        // Ended before the outcome is handed over: a caller given its answer no longer sees the call.
        std::optional<ServedDiskCalls::Mark> call;
        if (!folder.empty()) call.emplace(calls, folder);
        try {
          outcome = work();
        } catch (...) {
          outcome = std::current_exception();
        }
      }
      ticket->box.complete(std::move(outcome));
    };
    const bool accepted = submit(folder, ticket->abandonment, std::move(job));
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
  // The same for work on no served folder.
  template <class T>
  Result<T> run(std::function<T()> work, std::chrono::microseconds timeout) {
    return run<T>(std::string(), std::move(work), timeout);
  }

  // Work still running after its caller gave up on it: in all, and on `folder`.
  std::size_t abandonedCount() const;
  std::size_t abandonedCount(const std::string& folder) const;

 private:
  struct State;
  // Decides between "the worker finished" and "the waiter gave up", whichever comes first.
  struct Abandonment {
    std::mutex lock;
    std::string folder;  // set by submit()
    bool finished = false;
    bool abandoned = false;
  };
  template <class T>
  struct Ticket {
    SynchronizedResult<T> box;
    std::shared_ptr<Abandonment> abandonment = std::make_shared<Abandonment>();
  };

  bool submit(const std::string& folder, const std::shared_ptr<Abandonment>& abandonment, std::function<void()> job);
  void abandon(const std::shared_ptr<Abandonment>& abandonment);

  ServedDiskCalls& calls_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrova
