#include "agent/menubar/MenuBarWorkerPool.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace kestrova {

MenuBarWorkerPool::MenuBarWorkerPool(std::size_t threadCount, ThreadStarter starter)
    : idle_(threadCount), starter_(starter), threads_(std::move(starter)) {
  threads_.startAll(threadCount, [this](std::size_t) { run(); }, [this] { close(); });
}

void MenuBarWorkerPool::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  threads_.joinAll();
  std::vector<std::thread> extras;
  {
    std::lock_guard lock(mutex_);
    extras.swap(extras_);
    endedExtras_.clear();
  }
  for (auto& extra : extras) extra.join();
}

std::vector<std::thread> MenuBarWorkerPool::takeEndedExtrasLocked() {
  std::vector<std::thread> ended;
  for (const std::thread::id id : endedExtras_) {
    const auto found = std::find_if(extras_.begin(), extras_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (found == extras_.end()) continue;
    ended.push_back(std::move(*found));
    extras_.erase(found);
  }
  endedExtras_.clear();
  return ended;
}

void MenuBarWorkerPool::submit(std::function<void()> work) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    queue_.push_back(std::move(work));
    ended = takeEndedExtrasLocked();
    // More work waits than kept threads are free to take it: this piece gets a thread of its own.
    // Started under the lock, so that close() finds every extra; it takes work once this returns.
    if (queue_.size() > idle_) {
      try {
        extras_.push_back(starter_([this] { runExtra(); }));
      } catch (const std::system_error&) {
        // No thread to be had: the work stays queued for the next free one.
      } catch (const std::bad_alloc&) {
      }
    }
  }
  changed_.notify_one();
  // An ended extra has handed over its id as its last step: joining it waits for no work.
  for (auto& thread : ended) thread.join();
}

void MenuBarWorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    work();
    work = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    ++idle_;
  }
}

void MenuBarWorkerPool::runExtra() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (closing_ || queue_.empty()) {
        endedExtras_.push_back(std::this_thread::get_id());
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace kestrova
