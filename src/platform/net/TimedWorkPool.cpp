/*
 * Hands possibly hanging work to detached threads and counts, per folder, the jobs whose callers
 * gave up. A submitted job either goes to an idle thread through the shared queue or gets a new
 * thread, and is refused once its folder has reached the limit. Worker threads hold the state by
 * shared_ptr, so a job that is still stuck can outlive the pool object. Each job also shares a
 * small record with its waiter, under that record's own lock, to settle whether it finished or was
 * abandoned first.
 */
#include "platform/net/TimedWorkPool.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace kestrova {

struct TimedWorkPool::State {
  const std::size_t maxAbandoned;
  const std::size_t maxIdleThreads;
  mutable std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idleThreads = 0;  // threads waiting in `wake` that no queued job has claimed yet
  std::map<std::string, std::size_t> abandoned;  // by folder; only folders with stragglers
  bool stopping = false;

  State(std::size_t abandonedLimit, std::size_t idleLimit) : maxAbandoned(abandonedLimit), maxIdleThreads(idleLimit) {}

  static void workerLoop(std::shared_ptr<State> state, std::function<void()> job) {
    pthread_setname_np(pthread_self(), "timed-reads");
    for (;;) {
      job();
      std::unique_lock guard(state->lock);
      if (state->stopping || state->idleThreads >= state->maxIdleThreads) return;
      ++state->idleThreads;
      // A busy thread that comes here may take a job queued for another; that one then finds the
      // queue empty and sleeps on, and idleThreads still counts one sleeper correctly.
      state->wake.wait(guard, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) {
        // Only a stop leads here, with no job having claimed this thread, so it takes itself off
        // the count. For a queued job submit() has already done so.
        --state->idleThreads;
        return;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
  }

  // lock held.
  std::size_t abandonedOn(const std::string& folder) const {
    const auto found = abandoned.find(folder);
    return found == abandoned.end() ? 0 : found->second;
  }
};

TimedWorkPool::TimedWorkPool(std::size_t maxAbandoned, std::size_t maxIdleThreads, ServedDiskCalls& calls)
    : calls_(calls), state_(std::make_shared<State>(maxAbandoned, maxIdleThreads)) {}

TimedWorkPool::~TimedWorkPool() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

TimedWorkPool& TimedWorkPool::shared() {
  static auto* pool = new TimedWorkPool();
  return *pool;
}

std::size_t TimedWorkPool::abandonedCount() const {
  std::lock_guard guard(state_->lock);
  std::size_t total = 0;
  for (const auto& [folder, count] : state_->abandoned) total += count;
  return total;
}

std::size_t TimedWorkPool::abandonedCount(const std::string& folder) const {
  std::lock_guard guard(state_->lock);
  return state_->abandonedOn(folder);
}

bool TimedWorkPool::submit(const std::string& folder, const std::shared_ptr<Abandonment>& abandonment,
                           std::function<void()> job) {
  abandonment->folder = folder;
  auto state = state_;
  auto wrapped = [state, abandonment, job = std::move(job)] {
    job();
    bool wasAbandoned = false;
    {
      // Released before the state lock is taken, whereas abandon() nests the two; holding both
      // here in the opposite order could deadlock.
      std::lock_guard guard(abandonment->lock);
      abandonment->finished = true;
      wasAbandoned = abandonment->abandoned;
    }
    if (wasAbandoned) {
      std::lock_guard guard(state->lock);
      const auto found = state->abandoned.find(abandonment->folder);
      if (found != state->abandoned.end() && --found->second == 0) state->abandoned.erase(found);
    }
  };
  {
    std::lock_guard guard(state->lock);
    if (state->stopping || state->abandonedOn(folder) >= state->maxAbandoned) return false;
    if (state->idleThreads > 0) {
      // Claimed at once under the lock, so that a second submit() before the thread wakes does not
      // count on the same sleeper.
      --state->idleThreads;
      state->queue.push_back(std::move(wrapped));
      state->wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(State::workerLoop, state, std::move(wrapped)).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: refuse like a full pool
  }
  return true;
}

void TimedWorkPool::abandon(const std::shared_ptr<Abandonment>& abandonment) {
  std::lock_guard guard(abandonment->lock);
  if (abandonment->finished) return;
  abandonment->abandoned = true;
  // Counted while the record is still locked: the worker cannot see `abandoned` and subtract
  // before this addition is made.
  std::lock_guard stateGuard(state_->lock);
  ++state_->abandoned[abandonment->folder];
}

}  // namespace kestrova
