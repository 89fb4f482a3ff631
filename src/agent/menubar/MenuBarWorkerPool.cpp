#include "agent/menubar/MenuBarWorkerPool.h"

#include <utility>

namespace kestrova {

MenuBarWorkerPool::MenuBarWorkerPool(std::size_t threadCount, ThreadStarter starter) : threads_(std::move(starter)) {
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
}

void MenuBarWorkerPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    queue_.push_back(std::move(work));
  }
  changed_.notify_one();
}

void MenuBarWorkerPool::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace kestrova
