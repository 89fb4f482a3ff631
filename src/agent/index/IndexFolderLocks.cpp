/*
 * Blocks a thread until none of the keys it wants is held by another thread, then records a hold
 * on each under one mutex. Releasing lowers those counts and wakes the waiters, whose wait
 * condition reads the same map. A key has an entry in holders_ only while its count is above zero,
 * so a missing entry means the key is free.
 */
#include "agent/index/IndexFolderLocks.h"

#include <algorithm>
#include <unordered_set>

namespace kestrova {

namespace {

// Keeps first occurrences in order: {a, b, a} gives {a, b}. Taking and releasing must both use it,
// or a repeated key would leave the counts unbalanced.
std::vector<std::string> distinct(const std::vector<std::string>& keys) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const auto& key : keys) {
    if (seen.insert(key).second) result.push_back(key);
  }
  return result;
}

}  // namespace

void IndexFolderLocks::acquire(const std::vector<std::string>& keys) {
  // The predicate never refuses, so the hour is how often the wait asks it, not a limit on
  // waiting.
  acquireWhile(keys, [] { return true; }, std::chrono::hours(1));
}

bool IndexFolderLocks::acquireWhile(const std::vector<std::string>& keys, const std::function<bool()>& keepWaiting,
                                    std::chrono::milliseconds interval) {
  const auto wanted = distinct(keys);
  if (wanted.empty()) return true;
  const auto self = std::this_thread::get_id();
  // Reads holders_, so it runs only with mutex_ held. A key this thread already holds passes,
  // which makes re-entry work.
  const auto free = [&] {
    return std::none_of(wanted.begin(), wanted.end(), [&](const std::string& key) {
      const auto found = holders_.find(key);
      return found != holders_.end() && found->second.thread != self;
    });
  };
  std::unique_lock lock(mutex_);
  ++waiting_;
  // wait_for returns the condition's own value, so the body runs only when an interval has passed
  // with some key still held elsewhere.
  while (!changed_.wait_for(lock, interval, free)) {
    // Asked without the mutex: the judge may take locks of its own.
    lock.unlock();
    const bool waitOn = keepWaiting();
    lock.lock();
    // The keys may have come free while the mutex was dropped, so a refusal counts only if they
    // are still taken.
    if (!waitOn && !free()) {
      --waiting_;
      return false;
    }
  }
  --waiting_;
  // The mutex has stayed locked since the condition last held, so no other thread can take a key
  // in between.
  for (const auto& key : wanted) {
    auto& holder = holders_[key];
    holder.thread = self;
    ++holder.count;
  }
  return true;
}

void IndexFolderLocks::release(const std::vector<std::string>& keys) {
  const auto given = distinct(keys);
  if (given.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& key : given) {
      const auto found = holders_.find(key);
      if (found == holders_.end()) continue;
      // After two acquires the first release goes from 2 to 1 and keeps the entry; the second
      // reaches 0 and erases it.
      if (--found->second.count <= 0) holders_.erase(found);
    }
  }
  // Every waiter re-checks its own keys.
  changed_.notify_all();
}

int IndexFolderLocks::holdCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = holders_.find(key);
  if (found == holders_.end() || found->second.thread != std::this_thread::get_id()) return 0;
  return found->second.count;
}

int IndexFolderLocks::waitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace kestrova
