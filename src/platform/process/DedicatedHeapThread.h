#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestrova {

// Runs work on one thread of its own, one call at a time, and hands back the result. The C
// library's allocator serves each thread from a heap of its own: what the work allocates and keeps
// (a large document cached for the process's life) lies beside nothing that other work allocated
// and freed. Kept among a scan's freed blocks, such a document would keep their pages resident;
// here, once it is replaced and freed, its pages come back whole.
//
// The thread starts with this object and takes its heap at once: the allocator hands a new thread
// the heap of one that ended, if any, and the threads that end later are the scans whose heaps are
// full of holes. It ends with this object (after the call in progress). Thread-safe: concurrent
// callers wait their turn. The work must not call back into the same object, and a child forked
// after the start must not call or destroy it (the thread is not in the child).
class DedicatedHeapThread {
 public:
  // Never fails: a thread that cannot be started now is tried again at the first call.
  DedicatedHeapThread();
  ~DedicatedHeapThread();
  DedicatedHeapThread(const DedicatedHeapThread&) = delete;
  DedicatedHeapThread& operator=(const DedicatedHeapThread&) = delete;

  // Runs `work` on the thread and returns what it returns; an exception it throws is rethrown
  // here. Throws ThreadStartError when the thread cannot be started.
  template <typename Work>
  std::invoke_result_t<Work&> run(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
      runOnThread([&] { work(); });
    } else {
      std::optional<Result> result;
      runOnThread([&] { result.emplace(work()); });
      return std::move(*result);
    }
  }

 private:
  // Runs `task` on the thread, waits for it and rethrows what it threw.
  void runOnThread(const std::function<void()>& task);
  // Starts the thread unless it runs; with lock_ held. Throws ThreadStartError.
  void start();
  void serve();

  std::mutex callLock_;  // one call at a time
  std::mutex lock_;      // guards the four fields below
  std::condition_variable changed_;
  const std::function<void()>* pending_ = nullptr;
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrova
