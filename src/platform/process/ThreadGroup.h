#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

// A thread could not be created: the system is out of threads or memory for one. what() reads
// "could not start a thread: <reason>"; code() is the reason (EAGAIN, ENOMEM, ...).
class ThreadStartError : public std::system_error {
 public:
  explicit ThreadStartError(std::error_code reason) : std::system_error(reason, "could not start a thread") {}
};

// Starts a thread that runs `body`, or throws (std::thread throws std::system_error). The seam
// through which a test makes a start fail.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// std::thread itself.
ThreadStarter systemThreadStarter();

// Runs `work` on a thread of its own and waits for it, so that what it allocates and frees lies in
// that thread's heap (the C library gives each thread one) rather than the caller's. Where no thread
// can be started (the system's limit on threads, or no memory for one), runs it on the caller's
// thread instead: the work gets done all the same, only its memory lands in the caller's heap.
// An exception from `work` reaches the caller either way.
void runApart(const std::function<void()>& work, const ThreadStarter& starter = systemThreadStarter());

// The threads of one pool or worker, started through one ThreadStarter. None is ever destroyed
// joinable (which would end the process in std::terminate): the destructor joins every thread
// still there, so the owner must have told them to end before. Used by one thread at a time.
class ThreadGroup {
 public:
  explicit ThreadGroup(ThreadStarter starter = systemThreadStarter());
  ~ThreadGroup() { joinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `count` threads, the i-th running `body(i)`. When one cannot be started, calls
  // `stopStarted` (which must make the bodies already running return), joins those threads and
  // throws ThreadStartError; an exception from the starter other than a std::system_error or
  // std::bad_alloc passes unchanged, after the same stop and join.
  void startAll(std::size_t count, const std::function<void(std::size_t index)>& body,
                const std::function<void()>& stopStarted);

  // Joins every thread started; later calls do nothing. Not from one of the group's own threads.
  void joinAll();

  std::size_t size() const { return threads_.size(); }

 private:
  ThreadStarter starter_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrova
