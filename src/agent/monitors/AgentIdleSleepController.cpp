/*
 * Supplies a controller that never touches the system: it remembers `enabled` and reports it, and
 * reevaluate() answers just as status() does.
 */
#include "agent/monitors/AgentIdleSleepController.h"

namespace kestrova {
namespace {

class UnavailableIdleSleepController final : public AgentIdleSleepController {
 public:
  explicit UnavailableIdleSleepController(bool enabled) : enabled_(enabled) {}
  AgentIdleSleepStatus reevaluate(Date) override { return status(); }
  AgentIdleSleepStatus status() const override {
    // Fields not set here keep AgentIdleSleepStatus's own defaults, which stand for "nothing
    // prevented".
    AgentIdleSleepStatus status;
    status.enabled = enabled_;
    return status;
  }
  void startMonitoringPowerSource() override {}

 private:
  const bool enabled_;
};

}  // namespace

std::unique_ptr<AgentIdleSleepController> AgentIdleSleepController::unavailable(bool enabled) {
  return std::make_unique<UnavailableIdleSleepController>(enabled);
}

}  // namespace kestrova
