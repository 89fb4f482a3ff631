/*
 * Holds the latest network path and passes a changed one on to blocked firstPath() callers and to
 * observers. publish() compares, stores and copies the two call-out lists under the lock, then
 * signals and calls once it is released. firstPath() parks a semaphore in the waiters map, sleeps
 * unlocked and reads the latest path again on waking.
 */
#include "phone/connectivity/NetworkPathSourceBase.h"

#include <memory>
#include <vector>

#include "phone/connectivity/Seconds.h"

namespace kestrova {

NetworkPathSourceBase::NetworkPathSourceBase(const Clock& clock) : clock_(clock) {}

NetworkPathSourceBase::~NetworkPathSourceBase() = default;

std::optional<NetworkPathSnapshot> NetworkPathSourceBase::current() const {
  std::lock_guard guard(lock_);
  return latest_;
}

std::optional<NetworkPathSnapshot> NetworkPathSourceBase::firstPath(std::chrono::duration<double> timeout) {
  const auto published = std::make_shared<Semaphore>();
  const Uuid id = Uuid::random();
  {
    // Checking and registering under one lock: a publication cannot slip in between them.
    std::lock_guard guard(lock_);
    if (latest_) return latest_;
    waiters_.emplace(id, published);
  }
  // Sleeps with the lock released, because publish() needs it to collect this semaphore.
  clock_.waitFor(*published, connectivity::microsecondsOf(timeout.count()));
  std::lock_guard guard(lock_);
  // After a time-out the entry is still in the map; after a signal publish() has cleared it and
  // this does nothing.
  waiters_.erase(id);
  return latest_;
}

Uuid NetworkPathSourceBase::addObserver(Observer observer) {
  const Uuid id = Uuid::random();
  std::lock_guard guard(lock_);
  observers_.emplace(id, std::move(observer));
  return id;
}

void NetworkPathSourceBase::removeObserver(const Uuid& id) {
  std::lock_guard guard(lock_);
  observers_.erase(id);
}

void NetworkPathSourceBase::publish(bool isSatisfied, const std::string& identity, bool isExpensive, bool isConstrained) {
  std::vector<Observer> observers;
  std::vector<std::shared_ptr<Semaphore>> waiters;
  NetworkPathSnapshot snapshot;
  {
    std::lock_guard guard(lock_);
    if (latest_ && latest_->isSatisfied == isSatisfied && latest_->identity == identity &&
        latest_->isExpensive == isExpensive && latest_->isConstrained == isConstrained) {
      return;
    }
    snapshot = NetworkPathSnapshot{isSatisfied, identity, ++generation_, isExpensive, isConstrained};
    latest_ = snapshot;
    observers.reserve(observers_.size());
    // Copies, so an observer may add or remove observers during the call-out without disturbing
    // the loop.
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
    for (const auto& [id, waiter] : waiters_) waiters.push_back(waiter);
    // Signalled waiters deregister themselves once they wake; the map must not name them twice.
    waiters_.clear();
  }
  // Waiters go first, so a slow observer does not hold up firstPath().
  for (const auto& waiter : waiters) waiter->signal();
  for (const auto& observer : observers) observer(snapshot);
}

}  // namespace kestrova
