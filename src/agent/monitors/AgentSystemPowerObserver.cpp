/*
 * Passes logind's sleep and wake signals to a handler while a delay lock holds sleep back. start()
 * connects, takes the lock and subscribes; prepareForSleep() drops the lock after the sleep
 * handler and retakes it on wake; stop() undoes the subscription first.
 */
#include "agent/monitors/AgentSystemPowerObserver.h"

namespace kestrova {

AgentSystemPowerObserver::AgentSystemPowerObserver(Handler handler, Connector connect)
    : handler_(std::move(handler)), connect_(std::move(connect)) {}

AgentSystemPowerObserver::~AgentSystemPowerObserver() { stop(); }

bool AgentSystemPowerObserver::start() {
  std::unique_lock guard(lock_);
  if (subscription_) return true;
  lastError_.reset();
  try {
    if (!manager_) manager_ = connect_();
    // Usable without the lock because manager_ is never replaced once set.
    LoginManager& manager = *manager_;
    guard.unlock();
    // Taken before subscribing, so the first sleep signal already finds sleep delayed. It locks
    // lock_ itself, hence the unlock above.
    takeDelayLock();
    // Outside the lock: the first signal may reach prepareForSleep before this returns.
    auto subscription = manager.onPrepareForSleep([this](bool sleeping) { prepareForSleep(sleeping); });
    guard.lock();
    subscription_ = std::move(subscription);
    return true;
  } catch (const std::exception& failure) {
    // connect_ fails with the lock held, the subscription without it, and locking twice would
    // throw.
    if (!guard.owns_lock()) guard.lock();
    lastError_ = failure.what();
    delayLock_.reset();
    return false;
  }
}

void AgentSystemPowerObserver::stop() {
  std::unique_ptr<LoginManager::Subscription> subscription;
  {
    std::lock_guard guard(lock_);
    subscription = std::move(subscription_);
  }
  subscription.reset();  // joins the signal thread, which may be waiting for the lock
  std::lock_guard guard(lock_);
  // Comes after the join, since a last wake signal could have taken the delay lock again.
  delayLock_.reset();
}

std::optional<std::string> AgentSystemPowerObserver::lastError() const {
  std::lock_guard guard(lock_);
  return lastError_;
}

void AgentSystemPowerObserver::takeDelayLock() {
  std::lock_guard guard(lock_);
  if (delayLock_.valid() || !manager_) return;
  try {
    delayLock_ = manager_->inhibit("sleep", "Kestrova", kDelayReason, "delay");
  } catch (const std::exception& failure) {
    lastError_ = failure.what();
  }
}

void AgentSystemPowerObserver::prepareForSleep(bool sleeping) {
  if (sleeping) {
    handler_(AgentPowerEvent::willSleep);
    std::lock_guard guard(lock_);
    delayLock_.reset();  // lets the system go to sleep
  } else {
    takeDelayLock();
    handler_(AgentPowerEvent::didWake);
  }
}

}  // namespace kestrova
