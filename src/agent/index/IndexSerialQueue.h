#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestrova {

// A serial work queue on one thread of its own: blocks run one at a time, in submission order.
// The index runs its background work on one and delivers and applies file events on another.
//
// The destructor lets every block already submitted run. Called from another thread it waits for
// that; called from within one of the queue's own blocks (a block that drops the last owner of its
// queue) it cannot wait on itself, so the thread finishes the remaining blocks on its own.
class IndexSerialQueue {
 public:
  explicit IndexSerialQueue(std::string label);
  ~IndexSerialQueue();
  IndexSerialQueue(const IndexSerialQueue&) = delete;
  IndexSerialQueue& operator=(const IndexSerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `block` and returns at once.
  void async(std::function<void()> block);
  // Queues `block` and waits until it has run; on the queue's own thread it runs `block` at once
  // instead of waiting on itself. An exception of `block` passes to the caller.
  void sync(const std::function<void()>& block);
  // Whether the calling thread is this queue's thread.
  bool isCurrent() const;

 private:
  struct State;

  const std::string label_;
  // Shared with the thread, so a thread left to finish on its own never outlives what it uses.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kestrova
