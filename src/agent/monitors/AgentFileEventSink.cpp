/*
 * Wraps an AgentWakeup as a shared sink that passes on each batch of paths with its full-scan flag
 * unchanged.
 */
#include "agent/monitors/AgentFileEventSink.h"

#include "agent/common/AgentWakeup.h"

namespace kestrova {
namespace {

class WakeupSink final : public AgentFileEventSink {
 public:
  explicit WakeupSink(AgentWakeup& wakeup) : wakeup_(wakeup) {}
  void recordFileEvents(const std::vector<std::string>& paths, bool requiresFullScan) override {
    wakeup_.recordFileEvents(paths, requiresFullScan);
  }

 private:
  // Not owned: it must outlive every shared_ptr to the sink that may still deliver events.
  AgentWakeup& wakeup_;
};

}  // namespace

std::shared_ptr<AgentFileEventSink> AgentFileEventSink::forwardingTo(AgentWakeup& wakeup) {
  return std::make_shared<WakeupSink>(wakeup);
}

}  // namespace kestrova
