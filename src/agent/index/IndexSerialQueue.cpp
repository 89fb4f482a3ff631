/*
 * Runs submitted blocks one after another on a single worker thread. async appends to the shared
 * deque under the lock and wakes the worker, which runs each block with the lock released, so a
 * block may submit further ones. Closing ends the loop only when the deque is empty.
 */
#include "agent/index/IndexSerialQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

namespace kestrova {

struct IndexSerialQueue::State {
  std::mutex lock;  // guards the two fields below
  std::condition_variable wake;
  std::deque<std::function<void()>> blocks;
  bool closing = false;

  static void run(const std::shared_ptr<State>& state) {
    for (;;) {
      std::function<void()> block;
      {
        std::unique_lock guard(state->lock);
        state->wake.wait(guard, [&] { return state->closing || !state->blocks.empty(); });
        if (state->blocks.empty()) return;  // closing, and everything submitted has run
        block = std::move(state->blocks.front());
        state->blocks.pop_front();
      }
      try {
        block();
      } catch (...) {
        // A block reports its own failures; the queue goes on with the next one.
      }
    }
  }
};

// The worker copies state_ as it starts, so state_ must be declared before thread_ in the class.
IndexSerialQueue::IndexSerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_([state = state_] { State::run(state); }) {}

IndexSerialQueue::~IndexSerialQueue() {
  {
    std::lock_guard guard(state_->lock);
    state_->closing = true;
  }
  state_->wake.notify_all();
  if (isCurrent()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void IndexSerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard guard(state_->lock);
    state_->blocks.push_back(std::move(block));
  }
  state_->wake.notify_one();
}

void IndexSerialQueue::sync(const std::function<void()>& block) {
  if (isCurrent()) {
    block();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing locals by reference works because finished.get() below holds this frame until the
  // block has reported its result or its exception.
  async([&] {
    try {
      block();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

bool IndexSerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace kestrova
