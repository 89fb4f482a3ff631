#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {

// A bounded set of threads that run submitted jobs in parallel, first come first served. Threads are
// started on demand up to `maxThreads`; those started for a burst end once they have waited
// `idleTimeout` without a job, down to the count startThreads() asked for, which stay and sleep
// without a time-out (an idle pool costs no wake-ups). The destructor
// lets queued jobs finish and joins every thread. Safe to use from any thread.
class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds defaultIdleTimeout = std::chrono::seconds(10);

  // threadName: at most 15 characters (the kernel's limit), shown by ps and debuggers.
  WorkerPool(std::size_t maxThreads, std::string threadName,
             std::chrono::milliseconds idleTimeout = defaultIdleTimeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; a free thread takes it, or a new one when fewer than maxThreads exist. A job
  // must not throw. Throws std::system_error when a thread is needed and none can be started and
  // no thread exists to run the job later.
  void submit(std::function<void()> job);
  // Starts threads until `count` of them exist (never more than maxThreads), so that an owner can
  // tell at its start whether jobs will run at all; that many stay however long they are idle.
  // Throws std::system_error when one cannot be started; the threads started before it stay.
  void startThreads(std::size_t count);

  // Threads that exist now (those that ended after their idle time not counted).
  std::size_t threadCount() const;

  // Waits until no job is queued or running, for at most `patience`; whether none is. An owner
  // that ends with its process uses it to leave a job stuck in the kernel (a hung disk) behind
  // rather than wait for it in the destructor.
  bool waitUntilIdle(std::chrono::milliseconds patience);

 private:
  void run();
  // Starts a thread, counted idle until it takes a job. Callers hold lock_.
  void startThread();
  // Joins the threads that ended after their idle time. Callers hold lock_.
  void joinEnded();

  const std::size_t maxThreads_;
  const std::string threadName_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that returned and wait to be joined
  std::size_t kept_ = 0;                // threads that stay however long they are idle
  std::size_t idle_ = 0;                // threads without a job, those still starting included
  std::size_t running_ = 0;             // jobs being run
  std::condition_variable jobEnded_;
  bool stopping_ = false;
};

}  // namespace kestrova
