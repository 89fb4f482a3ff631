#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kestrova {

// The deadlines of every time limit on the system clock, watched by one thread: a limit is an entry
// in a table, and ending its operation takes the entry out again, so an exchange costs a lock and
// no thread hand-off. An entry whose deadline passes is taken out and its callback runs on the
// watching thread, outside the lock. Process-wide and never destroyed; safe from any thread.
class V3Deadlines {
 public:
  using Ticket = std::uint64_t;

  static V3Deadlines& shared();

  // Calls `expire` once the steady clock reaches `deadline`, unless cancel(ticket) comes first.
  Ticket add(std::chrono::steady_clock::time_point deadline, std::function<void()> expire);
  // Takes the entry out; false when its deadline passed already (its callback ran or is running).
  bool cancel(Ticket ticket);

 private:
  V3Deadlines() = default;
  void watch();

  std::mutex lock_;  // guards the five below
  std::condition_variable changed_;
  std::map<std::pair<std::chrono::steady_clock::time_point, Ticket>, std::function<void()>> entries_;
  std::map<Ticket, std::chrono::steady_clock::time_point> deadlines_;
  Ticket nextTicket_ = 0;
  bool watching_ = false;
  // When the sleeping watcher wakes by itself; stale (past) while it is awake, as it then looks at
  // the table again before it sleeps.
  std::chrono::steady_clock::time_point watcherWakesAt_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace kestrova
