#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrova {

// Work run one item at a time off the caller's thread, in the order it falls due: async() work
// after everything already due, asyncAfter() work once its delay has passed; items due at the same
// moment keep the order they were queued in. The runtime's wake recovery runs on one, so a wake
// recovery and a network-change recheck never overlap; the index runs its background work on one
// and delivers and applies file events on another.
//
// Work reports its own failures. One that escapes anyway does not end the queue and is never
// dropped silently: it goes to the owner's failure log as "<label>: queued work failed: <reason>",
// or, without one, to the agent's shared log under the key "serial-queue".
//
// An interface, so that tests can run queued work by hand; withThread() makes the real queue.
class SerialQueue {
 public:
  using Work = std::function<void()>;
  using FailureLog = std::function<void(const std::string& line)>;

  // What dropping a queue made by withThread() does with work that has not started. Either way
  // the drop waits for the item that runs, and work whose delay has not passed is discarded.
  enum class WhenDropped {
    runDueWork,          // everything already due runs first, work queued meanwhile included
    discardPendingWork,  // nothing more starts
  };

  virtual ~SerialQueue() = default;

  // Queues `work` and returns at once.
  virtual void async(Work work) = 0;
  // Queues `work` to run once `delay` has passed (a negative delay counts as none).
  virtual void asyncAfter(std::chrono::microseconds delay, Work work) = 0;
  // Whether the calling thread is the one that runs this queue's work.
  virtual bool isCurrent() const = 0;

  // Queues `work` and waits until it has run; on the queue's own thread it runs `work` at once
  // instead of waiting on itself. An exception of `work` passes to the caller.
  void sync(const Work& work);

  // A queue with a thread of its own, named `label` (cut to the 15 bytes Linux keeps). Dropped from
  // within one of its own items (an item that drops the last owner of its queue), it cannot wait on
  // itself: the thread then finishes as `whenDropped` says on its own.
  static std::unique_ptr<SerialQueue> withThread(std::string label, WhenDropped whenDropped,
                                                 FailureLog failureLog = nullptr);
};

}  // namespace kestrova
