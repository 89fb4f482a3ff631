/*
 * Lends connections under one mutex: a borrower takes an idle one or, below the maximum, reserves
 * a slot and opens its own, and each return wakes one waiter.
 */
#include "agent/index/IndexReaderPool.h"

#include <algorithm>

namespace kestrova {

IndexReaderPool::IndexReaderPool(std::string path, int maximum, Opener opener)
    : path_(std::move(path)), maximum_(std::max(1, maximum)), opener_(std::move(opener)) {}

IndexDatabase& IndexReaderPool::borrow() {
  {
    std::unique_lock lock(mutex_);
    ++waiting_;
    returned_.wait(lock, [&] { return !idle_.empty() || open_ < maximum_; });
    --waiting_;
    if (!idle_.empty()) {
      IndexDatabase* connection = idle_.back();
      idle_.pop_back();
      return *connection;
    }
    // Counted before the mutex is let go: with a maximum of 2 and one connection lent, two callers
    // arriving together cannot both open another.
    ++open_;
  }
  // Opened outside the mutex: other readers keep borrowing and returning meanwhile.
  std::unique_ptr<IndexDatabase> connection;
  try {
    connection = opener_ ? opener_(path_) : std::make_unique<IndexDatabase>(path_, true);
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    // The slot is free again: one waiter may try to open in its place.
    returned_.notify_one();
    throw;
  }
  std::lock_guard lock(mutex_);
  // Growing the vector moves the owning pointers, not the databases, so references already lent
  // and the pointers in idle_ stay valid.
  connections_.push_back(std::move(connection));
  return *connections_.back();
}

void IndexReaderPool::giveBack(IndexDatabase& connection) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(&connection);
  }
  returned_.notify_one();
}

int IndexReaderPool::openCount() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int IndexReaderPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(idle_.size());
}

int IndexReaderPool::waitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace kestrova
