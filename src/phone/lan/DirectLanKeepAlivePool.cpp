/*
 * Keeps idle connections for reuse, one per key, each with a token and an expiry, in a map guarded
 * by one lock. put() stores a connection and starts a reaper thread when none is running; take()
 * moves a connection out to its next user. Both, like idleCount(), first clear out what has
 * expired, so their answers do not depend on the reaper being on time. A network path change
 * empties the map through a handler that holds the pool weakly.
 */
#include "phone/lan/DirectLanKeepAlivePool.h"

#include <algorithm>
#include <vector>

#include "phone/connectivity/OriginRouteManager.h"

namespace kestrova {

std::shared_ptr<DirectLanKeepAlivePool> DirectLanKeepAlivePool::make(const Clock& clock) {
  return std::shared_ptr<DirectLanKeepAlivePool>(new DirectLanKeepAlivePool(clock));
}

DirectLanKeepAlivePool::~DirectLanKeepAlivePool() {
  {
    // This lock must be released before the join below: the reaper needs it to see the flag, so
    // joining while holding it would deadlock.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wakeReaper_.signal();
  std::lock_guard threadGuard(reaperThreadLock_);
  if (reaper_.joinable()) reaper_.join();
}

void DirectLanKeepAlivePool::reapUntilEmpty() {
  for (;;) {
    std::chrono::steady_clock::time_point nextExpiry;
    {
      std::lock_guard guard(lock_);
      const auto now = clock_.monotonicNow();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expiresAt <= now) {
          it->second.connection->cancel();
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      // Decided under the same lock as the purge. Outside shutdown, a put() either adds its entry
      // before this test and keeps the reaper going, or finds reaperRunning_ false and starts a
      // new one.
      if (stopping_ || entries_.empty()) {
        reaperRunning_ = false;
        return;
      }
      // The map is not empty here, so there is a minimum. With expiries at 12 s and 15 s the
      // reaper sleeps until 12, closes that one, then sleeps until 15.
      nextExpiry = std::min_element(entries_.begin(), entries_.end(), [](const auto& left, const auto& right) {
                     return left.second.expiresAt < right.second.expiresAt;
                   })->second.expiresAt;
    }
    clock_.waitUntil(wakeReaper_, nextExpiry);
  }
}

DirectLanKeepAlivePool& DirectLanKeepAlivePool::shared() {
  static const std::shared_ptr<DirectLanKeepAlivePool> pool = [] {
    auto made = make();
    // Registered only after make() returns, because weak_from_this() is still empty inside the
    // constructor.
    made->followPathChanges(OriginRouteManager::shared());
    return made;
  }();
  return *pool;
}

void DirectLanKeepAlivePool::followPathChanges(OriginRouteManager& manager) {
  manager.addPathChangeHandler([weak = weak_from_this()](const NetworkPathSnapshot&) {
    if (const auto pool = weak.lock()) pool->removeAll();
  });
}

void DirectLanKeepAlivePool::takeExpiredLocked(std::vector<Entry>& expired) {
  const auto now = clock_.monotonicNow();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expiresAt <= now) {
      expired.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<DirectLanKeepAliveConnection> DirectLanKeepAlivePool::take(const std::string& key) {
  std::vector<Entry> expired;
  std::unique_ptr<DirectLanKeepAliveConnection> taken;
  {
    std::lock_guard guard(lock_);
    takeExpiredLocked(expired);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      taken = std::move(found->second.connection);
      entries_.erase(found);
      if (!taken->isViable()) {
        taken->cancel();
        taken.reset();
      }
    }
  }
  for (auto& entry : expired) entry.connection->cancel();
  return taken;
}

DirectLanKeepAlivePool::Token DirectLanKeepAlivePool::put(std::unique_ptr<DirectLanKeepAliveConnection> connection,
                                                          const std::string& key) {
  std::vector<Entry> dropped;
  Token token = 0;
  bool startReaper = false;
  {
    std::lock_guard guard(lock_);
    takeExpiredLocked(dropped);
    startReaper = !reaperRunning_ && !stopping_;
    // Claimed under lock_ before the thread exists, so a second put() arriving now does not start
    // another.
    reaperRunning_ = true;
    // In a new pool, a connection put at 0 s gets token 1; its replacement at 3 s gets token 2 and
    // lasts until 13 s. A late remove(key, 1) then leaves it alone.
    token = nextToken_++;
    Entry entry{std::move(connection), token, clock_.monotonicNow() + kIdleLimit};
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      dropped.push_back(std::move(found->second));
      found->second = std::move(entry);
    } else {
      entries_.emplace(key, std::move(entry));
    }
  }
  for (auto& entry : dropped) entry.connection->cancel();
  if (startReaper) {
    std::lock_guard threadGuard(reaperThreadLock_);
    // The reaper before this one has already left its loop: it marked itself stopped under lock_.
    if (reaper_.joinable()) reaper_.join();
    reaper_ = std::jthread([this] { reapUntilEmpty(); });
  }
  // A running reaper needs no wake-up: every stay lasts as long, so a new one never expires first.
  return token;
}

void DirectLanKeepAlivePool::remove(const std::string& key, Token token) {
  std::unique_ptr<DirectLanKeepAliveConnection> removed;
  {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.token != token) return;
    removed = std::move(found->second.connection);
    entries_.erase(found);
  }
  removed->cancel();
}

void DirectLanKeepAlivePool::removeAll() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard guard(lock_);
    // The reaper is not woken: it sleeps out its wait, finds the map empty and ends. A put()
    // before then relies on it still running.
    all.swap(entries_);
  }
  for (auto& [key, entry] : all) entry.connection->cancel();
}

std::size_t DirectLanKeepAlivePool::idleCount() {
  std::vector<Entry> expired;
  std::size_t count = 0;
  {
    std::lock_guard guard(lock_);
    takeExpiredLocked(expired);
    count = entries_.size();
  }
  for (auto& entry : expired) entry.connection->cancel();
  return count;
}

}  // namespace kestrova
