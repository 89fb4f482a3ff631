#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/monitors/AgentIdleInhibitor.h"
#include "agent/monitors/AgentPowerSource.h"
#include "agent/monitors/AgentIdleSleepController.h"
#include "platform/time/Clock.h"

namespace kestrova {

class AgentLogLimiter;

// Keeps the machine from idle-sleeping while it runs on mains power: holds the inhibitor on `ac`
// and gives it back on any other source, re-deciding on every reevaluate() (each tick) and on every
// power-source change notification. Disabled, it never asks the source and never holds anything.
//
// A failed acquisition keeps its text in lastError, logs nothing, and is retried at the next
// re-evaluation while on `ac`; a later success clears the text, a release never does. Changes log
// "idle sleep prevention acquired (AC power)" ("idle-sleep-acquired") and "idle sleep prevention
// released (power source: <source>)" ("idle-sleep-released"). Thread-safe; the provider is called
// outside the lock, the inhibitor and the log under it.
class AgentInhibitorIdleSleepController final : public AgentIdleSleepController {
 public:
  static constexpr const char* kInhibitReason = "Kestrova agent keeps serving files while on AC power";

  using PowerSourceProvider = std::function<AgentPowerSource()>;
  // Starts notifications that call `changed` on some thread whenever the power source may have
  // changed; the handle keeps them running. Null when no notification source can be made: changes
  // are then noticed at the next tick.
  using NotificationStarter = std::function<std::shared_ptr<void>(std::function<void()> changed)>;

  AgentInhibitorIdleSleepController(bool enabled, PowerSourceProvider powerSourceProvider,
                                    std::unique_ptr<AgentIdleInhibitor> inhibitor, AgentLogLimiter& logger,
                                    NotificationStarter notifications = {}, const Clock& clock = SystemClock::shared());
  ~AgentInhibitorIdleSleepController() override;  // stops the notifications, then releases

  AgentIdleSleepStatus reevaluate(Date now) override;
  AgentIdleSleepStatus status() const override;
  // Starts the notifications once, when enabled and a starter was given.
  void startMonitoringPowerSource() override;

  // The machine's controller: logind's idle inhibitor, the source from /sys/class/power_supply
  // and the kernel's power-supply events. Where no system power supply is reported (containers,
  // many desktops) the source is `unknown`, so the machine is never kept awake, and "idle sleep
  // prevention unavailable: no power supply under /sys/class/power_supply" is logged once under
  // "idle-sleep-unavailable" (only when enabled).
  static std::unique_ptr<AgentIdleSleepController> system(bool enabled, AgentLogLimiter& logger);

 private:
  AgentIdleSleepStatus statusLocked() const;

  const bool enabled_;
  const PowerSourceProvider powerSourceProvider_;
  AgentLogLimiter& logger_;
  const NotificationStarter notificationStarter_;
  const Clock& clock_;

  mutable std::mutex lock_;  // guards the fields below and every call into the inhibitor
  std::unique_ptr<AgentIdleInhibitor> inhibitor_;
  bool prevented_ = false;
  AgentPowerSource lastPowerSource_ = AgentPowerSource::unknown;
  std::optional<Date> lastChangeAt_;
  std::optional<std::string> lastError_;
  bool monitoring_ = false;

  std::shared_ptr<void> notifications_;  // last: dropped first, while everything it calls still exists
};

}  // namespace kestrova
