#include "platform/process/DedicatedHeapThread.h"

#include <cstdlib>
#include <system_error>

#include "platform/process/ThreadGroup.h"

namespace kestrova {

DedicatedHeapThread::DedicatedHeapThread() {
  std::lock_guard guard(lock_);
  try {
    start();
  } catch (const ThreadStartError&) {
    // tried again at the first call
  }
}

DedicatedHeapThread::~DedicatedHeapThread() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DedicatedHeapThread::runOnThread(const std::function<void()>& task) {
  std::lock_guard call(callLock_);
  std::unique_lock guard(lock_);
  start();
  pending_ = &task;
  failure_ = nullptr;
  changed_.notify_all();
  changed_.wait(guard, [this] { return pending_ == nullptr; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void DedicatedHeapThread::start() {
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error& error) {
    throw ThreadStartError(error.code());
  }
}

void DedicatedHeapThread::serve() {
  // The thread's first allocation is what ties it to a heap: made now, before any scan has ended.
  void* volatile first = std::malloc(1);  // volatile: the compiler may not drop the pair
  std::free(first);
  std::unique_lock guard(lock_);
  while (true) {
    changed_.wait(guard, [this] { return pending_ != nullptr || stopping_; });
    if (pending_ == nullptr) return;
    const std::function<void()>& task = *pending_;
    guard.unlock();
    std::exception_ptr failure;
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    guard.lock();
    failure_ = failure;
    pending_ = nullptr;
    changed_.notify_all();
  }
}

}  // namespace kestrova
