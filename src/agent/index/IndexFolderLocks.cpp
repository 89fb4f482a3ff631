#include "agent/index/IndexFolderLocks.h"

#include <algorithm>
#include <unordered_set>

namespace kestrova {

namespace {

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
  const auto wanted = distinct(keys);
  if (wanted.empty()) return;
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [&] {
    return std::none_of(wanted.begin(), wanted.end(), [&](const std::string& key) {
      const auto found = holders_.find(key);
      return found != holders_.end() && found->second.thread != self;
    });
  });
  --waiting_;
  for (const auto& key : wanted) {
    auto& holder = holders_[key];
    holder.thread = self;
    ++holder.count;
  }
}

void IndexFolderLocks::release(const std::vector<std::string>& keys) {
  const auto given = distinct(keys);
  if (given.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& key : given) {
      const auto found = holders_.find(key);
      if (found == holders_.end()) continue;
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
