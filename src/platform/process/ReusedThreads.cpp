#include "platform/process/ReusedThreads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

// An idle thread waits on its own slot, so that a job handed to it wakes that thread alone.
struct IdleSlot {
  std::condition_variable handed;
  std::function<void()> job;  // set by start() once the slot is taken off the idle list
};

struct ReusedThreads::State {
  State(std::size_t idleLimit, std::chrono::milliseconds linger) : maxIdle(idleLimit), idleLinger(linger) {}

  const std::size_t maxIdle;
  const std::chrono::milliseconds idleLinger;
  mutable std::mutex lock;          // guards the four below
  std::vector<IdleSlot*> idle;      // most recently idle last: it is the one reused first
  std::size_t threads = 0;
  bool stopping = false;
  pid_t process = ::getpid();       // whose threads these are

  // A child forked from this process has none of its threads: the idle ones it knows of would
  // never take a job. It starts with none of its own. Under `lock`.
  void forgetThreadsOfParent() {
    const pid_t now = ::getpid();
    if (now == process) return;
    process = now;
    idle.clear();
    threads = 0;
  }

  static void run(const std::shared_ptr<State>& state, std::function<void()> job) {
    pthread_setname_np(pthread_self(), "reused");
    IdleSlot slot;
    for (;;) {
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // what the job held goes before the thread waits for the next
      std::unique_lock guard(state->lock);
      if (state->stopping || state->idle.size() >= state->maxIdle) break;
      state->idle.push_back(&slot);
      slot.handed.wait_for(guard, state->idleLinger, [&] { return slot.job != nullptr || state->stopping; });
      if (slot.job) {
        job = std::move(slot.job);
        slot.job = nullptr;
        continue;
      }
      // Still on the idle list: no start() took this slot, so none will once it is off it.
      state->idle.erase(std::remove(state->idle.begin(), state->idle.end(), &slot), state->idle.end());
      break;
    }
    std::lock_guard guard(state->lock);
    --state->threads;
  }
};

ReusedThreads::ReusedThreads(ThreadStarter starter, std::size_t maxIdle, std::chrono::milliseconds idleLinger)
    : starter_(std::move(starter)), state_(std::make_shared<State>(maxIdle, idleLinger)) {}

ReusedThreads::~ReusedThreads() {
  std::lock_guard guard(state_->lock);
  state_->stopping = true;
  for (IdleSlot* slot : state_->idle) slot->handed.notify_one();
}

ReusedThreads& ReusedThreads::shared() {
  static ReusedThreads* const pool = new ReusedThreads();
  return *pool;
}

bool ReusedThreads::start(std::function<void()> job) {
  {
    std::lock_guard guard(state_->lock);
    state_->forgetThreadsOfParent();
    if (!state_->idle.empty()) {
      IdleSlot* slot = state_->idle.back();
      state_->idle.pop_back();
      slot->job = std::move(job);
      slot->handed.notify_one();
      return true;
    }
    ++state_->threads;
  }
  try {
    starter_([state = state_, job = std::move(job)]() mutable { State::run(state, std::move(job)); }).detach();
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  std::lock_guard guard(state_->lock);
  --state_->threads;
  return false;
}

std::size_t ReusedThreads::threads() const {
  std::lock_guard guard(state_->lock);
  state_->forgetThreadsOfParent();
  return state_->threads;
}

std::size_t ReusedThreads::idleThreads() const {
  std::lock_guard guard(state_->lock);
  state_->forgetThreadsOfParent();
  return state_->idle.size();
}

}  // namespace kestrova
