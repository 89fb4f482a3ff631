#pragma once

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
// started on demand up to `maxThreads` and then kept. The destructor lets queued jobs finish and
// joins every thread. Safe to use from any thread.
class WorkerPool {
 public:
  // threadName: at most 15 characters (the kernel's limit), shown by ps and debuggers.
  WorkerPool(std::size_t maxThreads, std::string threadName);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; a free thread takes it, or a new one when fewer than maxThreads exist. A job
  // must not throw. Throws std::system_error when a thread is needed and none can be started and
  // no thread exists to run the job later.
  void submit(std::function<void()> job);
  // Starts threads until `count` of them exist (never more than maxThreads), so that an owner can
  // tell at its start whether jobs will run at all. Throws std::system_error when one cannot be
  // started; the threads started before it stay.
  void startThreads(std::size_t count);

 private:
  void run();

  const std::size_t maxThreads_;
  const std::string threadName_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrova
