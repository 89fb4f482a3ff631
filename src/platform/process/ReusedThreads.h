#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/process/ThreadGroup.h"

namespace kestrova {

// Threads for short jobs that must not wait on each other (a look at a served disk, a phone's
// request), kept for reuse once their job ends: a look at every served folder at each heartbeat then
// costs no new thread. A thread left idle longer than `idleLinger`, or beyond `maxIdle` idle threads,
// ends, so that once a burst (or a hung disk's stragglers) is over the process comes back to its idle
// count of threads.
//
// Jobs are never queued behind one another: each runs at once, on an idle thread or a new one. A
// child forked from the process starts its own threads: those of its parent are not in it.
// Safe from any thread; the object may go before threads still running a job (they hold what
// they use), but not while a start() is under way.
class ReusedThreads {
 public:
  static constexpr std::size_t defaultMaxIdle = 8;
  static constexpr std::chrono::seconds defaultIdleLinger{5};

  explicit ReusedThreads(ThreadStarter starter = systemThreadStarter(), std::size_t maxIdle = defaultMaxIdle,
                         std::chrono::milliseconds idleLinger = defaultIdleLinger);
  // Idle threads end at once; busy ones once their job returns.
  ~ReusedThreads();
  ReusedThreads(const ReusedThreads&) = delete;
  ReusedThreads& operator=(const ReusedThreads&) = delete;

  // The process's pool; never destroyed (its threads may be held by a disk past main()).
  static ReusedThreads& shared();

  // Runs `job` at once on a thread of the pool. False when no idle thread was there and none could
  // be started (the system's limit on threads, or no memory): `job` is then dropped unrun, and the
  // caller decides what to do without a thread (keeping what it needs to run it itself). What
  // `job` throws is dropped: it reports its own outcome.
  bool start(std::function<void()> job);

  // Threads of the pool alive now, busy or idle, and those idle (tests).
  std::size_t threads() const;
  std::size_t idleThreads() const;

 private:
  struct State;
  const ThreadStarter starter_;
  const std::shared_ptr<State> state_;
};

}  // namespace kestrova
