#pragma once

#include <memory>

#include "agent/common/AgentIdleSleepStatus.h"

namespace kestrova {

// Keeps the machine from idle-sleeping while the agent serves on mains power, when enabled.
// Thread-safe.
class AgentIdleSleepController {
 public:
  virtual ~AgentIdleSleepController() = default;

  // Holds or releases the inhibitor against the current power source; never fails.
  virtual AgentIdleSleepStatus reevaluate(Date now) = 0;
  virtual AgentIdleSleepStatus status() const = 0;
  // Starts following power-source changes, once, when enabled; never fails.
  virtual void startMonitoringPowerSource() = 0;

  // Stand-in while this system offers no idle-sleep control: reports `enabled`, never prevents
  // sleep, and knows no power source.
  static std::unique_ptr<AgentIdleSleepController> unavailable(bool enabled);
};

}  // namespace kestrova
