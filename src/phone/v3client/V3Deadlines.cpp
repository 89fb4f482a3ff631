#include "phone/v3client/V3Deadlines.h"

#include <thread>

#include "platform/net/ProcessWide.h"

namespace kestrova {

V3Deadlines& V3Deadlines::shared() {
  // Never destroyed: the watching thread runs until the process ends.
  return ProcessWide<V3Deadlines>::get([]() -> V3Deadlines* { return new V3Deadlines(); });
}

V3Deadlines::Ticket V3Deadlines::add(std::chrono::steady_clock::time_point deadline, std::function<void()> expire) {
  bool wakeWatcher = false;
  Ticket ticket = 0;
  {
    std::lock_guard guard(lock_);
    if (!watching_) {
      watching_ = true;
      std::thread([this] { watch(); }).detach();
    }
    ticket = ++nextTicket_;
    const auto key = std::make_pair(deadline, ticket);
    entries_.emplace(key, std::move(expire));
    deadlines_.emplace(ticket, deadline);
    // The watcher sleeps until the earliest deadline it saw: only one before that needs it awake.
    // Waking it costs a thread hand-off (often taking this thread's core), and most limits end long
    // before their deadline, so a later one waits until the watcher wakes anyway.
    wakeWatcher = deadline < watcherWakesAt_;
  }
  if (wakeWatcher) changed_.notify_one();
  return ticket;
}

bool V3Deadlines::cancel(Ticket ticket) {
  std::lock_guard guard(lock_);
  const auto found = deadlines_.find(ticket);
  if (found == deadlines_.end()) return false;
  entries_.erase(std::make_pair(found->second, ticket));
  deadlines_.erase(found);
  // The watcher may wake for the deadline taken out; it then finds nothing due and sleeps again.
  return true;
}

void V3Deadlines::watch() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (entries_.empty()) {
      watcherWakesAt_ = std::chrono::steady_clock::time_point::max();
      changed_.wait(guard);
      continue;
    }
    const auto first = entries_.begin();
    // A copy: the entry may be taken out while the lock is let go.
    const auto due = first->first.first;
    if (std::chrono::steady_clock::now() < due) {
      watcherWakesAt_ = due;
      changed_.wait_until(guard, due);
      continue;
    }
    std::function<void()> expire = std::move(first->second);
    deadlines_.erase(first->first.second);
    entries_.erase(first);
    guard.unlock();
    expire();
    expire = nullptr;
    guard.lock();
  }
}

}  // namespace kestrova
