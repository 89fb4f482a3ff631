/*
 * Starts threads through a ThreadStarter and sees to their joining. runApart falls back to the
 * caller's thread when none can be started, while ThreadGroup gives up on a failed start: it stops
 * and joins what already runs, then throws.
 */
#include "platform/process/ThreadGroup.h"

#include <exception>
#include <new>
#include <utility>

namespace kestrova {

ThreadStarter systemThreadStarter() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

void runApart(const std::function<void()>& work, const ThreadStarter& starter) {
  std::exception_ptr failure;
  std::thread apart;
  try {
    apart = starter([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    work();
    return;
  } catch (const std::bad_alloc&) {
    work();
    return;
  }
  // The join must come before failure is read: the other thread writes it, and uses this frame
  // until it ends.
  apart.join();
  if (failure) std::rethrow_exception(failure);
}

ThreadGroup::ThreadGroup(ThreadStarter starter) : starter_(std::move(starter)) {}

void ThreadGroup::startAll(std::size_t count, const std::function<void(std::size_t index)>& body,
                           const std::function<void()>& stopStarted) {
  std::error_code refusal;
  try {
    // Room first, so that a thread once started always has its place.
    threads_.reserve(threads_.size() + count);
    for (std::size_t index = 0; index < count; ++index) {
      // Each thread gets its own copy of body, since startAll returns while they run.
      threads_.push_back(starter_([body, index] { body(index); }));
    }
    return;
  } catch (const std::system_error& failure) {
    refusal = failure.code();
  } catch (const std::bad_alloc&) {
    refusal = std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    // Stop before join, or joinAll would wait for bodies that nobody told to return.
    stopStarted();
    joinAll();
    throw;
  }
  stopStarted();
  joinAll();
  throw ThreadStartError(refusal);
}

void ThreadGroup::joinAll() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace kestrova
