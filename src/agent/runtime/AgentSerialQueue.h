#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrova {

// Work run one item at a time, in the order it becomes due, off the caller's thread. The runtime's
// wake recovery runs on one, so a wake recovery and a network-change recheck never overlap.
class AgentSerialQueue {
 public:
  using Work = std::function<void()>;

  virtual ~AgentSerialQueue() = default;

  // Runs `work` after everything already due. Work must not throw (what it throws is dropped).
  virtual void async(Work work) = 0;
  // Runs `work` once `delay` has passed; items due at the same moment keep their order.
  virtual void asyncAfter(std::chrono::microseconds delay, Work work) = 0;

  // A queue with a thread of its own, named `label` (cut to the 15 bytes Linux keeps). Dropping
  // it waits for the item that runs and discards those not yet started.
  static std::unique_ptr<AgentSerialQueue> withThread(std::string label);
};

}  // namespace kestrova
