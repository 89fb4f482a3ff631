#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrova {

// The outcome of a job run by ParkedThreads::async. Like std::async's future, dropping it (or
// assigning over it) waits for the job to end: the job may read what its caller owns.
template <class T>
class ParkedResult {
 public:
  ParkedResult() = default;
  explicit ParkedResult(std::future<T> future) : future_(std::move(future)) {}
  ~ParkedResult() { waitIfRunning(); }
  ParkedResult(ParkedResult&& other) noexcept = default;
  ParkedResult& operator=(ParkedResult&& other) noexcept {
    waitIfRunning();
    future_ = std::move(other.future_);
    return *this;
  }

  bool valid() const { return future_.valid(); }
  void wait() const { future_.wait(); }
  // The job's value, or what it threw; once.
  T get() { return future_.get(); }

 private:
  void waitIfRunning() {
    if (future_.valid()) future_.wait();
  }

  std::future<T> future_;
};

// Threads kept parked between short jobs (a time limit's timer, hashing beside a transfer, readying
// the next chunk), so that a road moving many chunks does not start and end a thread for each. A
// job is handed to a parked thread, or to a new one when every thread is busy (a job never waits
// for another to end); a thread parked for idleLimit ends. Process-wide and never destroyed; safe
// from any thread. A job that throws loses what it threw (async hands it to its caller), never the
// process.
class ParkedThreads {
 public:
  static constexpr std::chrono::seconds idleLimit{10};

  static ParkedThreads& shared();

  // Runs `job` on one of the threads. The caller waits for it by its own means. When no thread is
  // parked and none can be started, the job is taken back (dropped unrun) and std::system_error
  // is thrown: a job that run() refused never runs later.
  void run(std::function<void()> job);

  // Runs `job` on one of the threads; its result (or what it throws) comes through the answer.
  // Throws like run() when no thread can take the job.
  template <class Job>
  auto async(Job job) -> ParkedResult<std::invoke_result_t<Job&>> {
    using Result = std::invoke_result_t<Job&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    // Wrapped only once the job is queued: a refused job's answer must not wait for it.
    auto future = task->get_future();
    run([task] { (*task)(); });
    return ParkedResult<Result>(std::move(future));
  }

  // Threads parked right now.
  std::size_t parkedCount();

  // True when no job is waiting or running: every thread is parked. A test that forks waits for
  // this first, since a thread busy at the fork may hold a lock (its allocator's) the child needs.
  bool idle();

 private:
  ParkedThreads() = default;
  void serve();

  struct Queued {
    std::uint64_t number;  // so that run() can find its own job to take it back
    std::function<void()> job;
  };

  std::mutex lock_;  // guards the four below
  std::condition_variable handedOver_;
  std::deque<Queued> jobs_;
  std::uint64_t nextNumber_ = 0;
  std::size_t parked_ = 0;
  std::size_t threads_ = 0;  // started and not yet ended
};

}  // namespace kestrova
