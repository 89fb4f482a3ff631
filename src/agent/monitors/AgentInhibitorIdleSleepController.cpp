/*
 * Ties an idle inhibitor to the current power source. Ticks and power-supply notifications both
 * end in reevaluate(), which asks the provider first and then, under lock_, acquires or releases
 * and records the outcome for status(). system() wires in logind, the power-supply reader and the
 * watch.
 */
#include "agent/monitors/AgentInhibitorIdleSleepController.h"

#include <atomic>

#include "agent/common/AgentLogLimiter.h"
#include "platform/power/LoginManager.h"
#include "platform/power/PowerSupplyReader.h"
#include "platform/power/PowerSupplyWatch.h"

namespace kestrova {

AgentInhibitorIdleSleepController::AgentInhibitorIdleSleepController(
    bool enabled, PowerSourceProvider powerSourceProvider, std::unique_ptr<AgentIdleInhibitor> inhibitor,
    AgentLogLimiter& logger, NotificationStarter notifications, const Clock& clock)
    : enabled_(enabled), powerSourceProvider_(std::move(powerSourceProvider)), logger_(logger),
      notificationStarter_(std::move(notifications)), clock_(clock), inhibitor_(std::move(inhibitor)) {}

AgentInhibitorIdleSleepController::~AgentInhibitorIdleSleepController() {
  std::shared_ptr<void> notifications;
  {
    // The handle is only moved out here, since destroying it under lock_ could deadlock with a
    // notification. Once it is gone no notification can take the inhibitor again after the release
    // below.
    std::lock_guard guard(lock_);
    notifications = std::move(notifications_);
  }
  notifications.reset();  // outside the lock: its thread may be waiting for it in reevaluate()
  std::lock_guard guard(lock_);
  if (inhibitor_) inhibitor_->release();
}

AgentIdleSleepStatus AgentInhibitorIdleSleepController::reevaluate(Date now) {
  // A disabled controller skips the provider and uses `unknown`, which can never reach the
  // acquiring branch.
  const AgentPowerSource source = enabled_ ? powerSourceProvider_() : AgentPowerSource::unknown;
  std::lock_guard guard(lock_);
  lastPowerSource_ = source;
  if (enabled_ && source == AgentPowerSource::ac) {
    // Only a change of state logs and moves lastChangeAt_. For example ac with a refused lock, ac
    // with success, ac again, battery: the first sets lastError_, the second logs "acquired", the
    // third does nothing, the fourth logs "released".
    if (!prevented_) {
      if (auto error = inhibitor_->acquire(kInhibitReason)) {
        lastError_ = std::move(error);
      } else {
        prevented_ = true;
        lastError_.reset();
        lastChangeAt_ = now;
        logger_.log("idle sleep prevention acquired (AC power)", "idle-sleep-acquired", now);
      }
    }
  } else if (prevented_) {
    inhibitor_->release();
    prevented_ = false;
    lastChangeAt_ = now;
    logger_.log("idle sleep prevention released (power source: " + std::string(rawValue(source)) + ")",
                "idle-sleep-released", now);
  }
  return statusLocked();
}

AgentIdleSleepStatus AgentInhibitorIdleSleepController::status() const {
  std::lock_guard guard(lock_);
  return statusLocked();
}

AgentIdleSleepStatus AgentInhibitorIdleSleepController::statusLocked() const {
  // The caller must hold lock_. The values are matched by position, so their order has to follow
  // the fields of AgentIdleSleepStatus.
  return AgentIdleSleepStatus{enabled_, prevented_, std::string(rawValue(lastPowerSource_)), lastChangeAt_, lastError_};
}

void AgentInhibitorIdleSleepController::startMonitoringPowerSource() {
  {
    std::lock_guard guard(lock_);
    if (!enabled_ || monitoring_ || !notificationStarter_) return;
    // Set before the starter runs, so a concurrent second call returns early. It stays set when
    // the starter gives null, so there is no second attempt.
    monitoring_ = true;
  }
  // Started outside the lock: a notification may arrive before the starter returns.
  auto handle = notificationStarter_([this] { reevaluate(clock_.now()); });
  std::lock_guard guard(lock_);
  notifications_ = std::move(handle);
}

std::unique_ptr<AgentIdleSleepController> AgentInhibitorIdleSleepController::system(bool enabled,
                                                                                    AgentLogLimiter& logger) {
  // Shared because std::function needs a copyable callable and an atomic is not copyable; every
  // copy of the provider then sees the same flag.
  auto unavailableLogged = std::make_shared<std::atomic<bool>>(false);
  auto provider = [&logger, unavailableLogged] {
    const auto source = PowerSupplyReader().providingSource();
    if (!source) {
      // exchange() returns the old value, so only one caller logs even when a tick and a
      // notification arrive together.
      if (!unavailableLogged->exchange(true)) {
        logger.log("idle sleep prevention unavailable: no power supply under /sys/class/power_supply",
                   "idle-sleep-unavailable", SystemClock::shared().now());
      }
      return AgentPowerSource::unknown;
    }
    switch (*source) {
      case ProvidingPowerSource::mains: return AgentPowerSource::ac;
      case ProvidingPowerSource::battery: return AgentPowerSource::battery;
      case ProvidingPowerSource::ups: return AgentPowerSource::ups;
      case ProvidingPowerSource::unknown: break;
    }
    return AgentPowerSource::unknown;
  };
  auto notifications = [](std::function<void()> changed) -> std::shared_ptr<void> {
    try {
      return std::make_shared<PowerSupplyWatch>(std::move(changed));
    } catch (const std::exception&) {
      // startMonitoringPowerSource() must not fail, so a watch that cannot be made becomes a null
      // handle.
      return nullptr;
    }
  };
  return std::make_unique<AgentInhibitorIdleSleepController>(
      enabled, std::move(provider), AgentIdleInhibitor::logindIdleInhibitor([] { return LoginManager::system(); }),
      logger, std::move(notifications));
}

}  // namespace kestrova
