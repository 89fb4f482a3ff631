/*
 * Supplies a factory whose make() always throws, naming the root paths it was given.
 */
#include "agent/monitors/AgentFileEventMonitor.h"

#include "agent/common/AgentError.h"

namespace kestrova {
namespace {

class UnavailableFileEventMonitorFactory final : public AgentFileEventMonitorFactory {
 public:
  std::unique_ptr<AgentFileEventMonitor> make(const std::vector<std::string>& rootPaths, double,
                                              AgentWakeup&) override {
    throw AgentError::fileEventStreamCreateFailed(rootPaths);
  }
};

}  // namespace

AgentFileEventMonitorFactory& AgentFileEventMonitorFactory::unavailable() {
  // Built on the first call, thread-safely, and shared by all callers, which works because it
  // holds no state.
  static UnavailableFileEventMonitorFactory factory;
  return factory;
}

}  // namespace kestrova
