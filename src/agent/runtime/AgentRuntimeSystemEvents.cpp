/*
 * Reacts to the machine going to sleep, waking and changing networks. Sleep is recorded and saved
 * at once, while a wake or a network change leads to performWakeRecovery, normally on the recovery
 * queue, and then to a relay reconnect. Recovery rechecks the listeners and, after a wake, hands
 * the paths changed meanwhile to wakeup_, from which a later tick scans them. powerState_ collects
 * the sleep, wake and recovery records that the status document reports.
 */
#include <stdexcept>

#include "agent/monitors/AgentSleepCatchUpPlanner.h"
#include "agent/common/AgentDocumentFormat.h"
#include "agent/common/AgentDuration.h"
#include "agent/runtime/AgentRuntime.h"
#include "platform/files/AtomicFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

constexpr double kListenerProbeTimeoutSeconds = 1;
constexpr double kNetworkRecheckDelaySeconds = 2;
// Compared in performWakeRecovery as well: the catch-up on changed files runs for this trigger
// alone.
constexpr const char* kWakeTrigger = "wake";
constexpr const char* kNetworkChangeTrigger = "network-change";

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string result;
  for (const auto& text : texts) {
    if (!result.empty()) result += separator;
    result += text;
  }
  return result;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Does nothing once either observer is running, so a source that failed beside one that started is
// not tried again by a further call. When both failed, a further call tries both.
void AgentRuntime::startSystemObservers() {
  if (systemPowerObserver_ || networkPathObserver_) return;

  const AgentSystemPowerObserver::Connector connect =
      loginManager_ ? loginManager_ : []() -> std::unique_ptr<LoginManager> {
    throw std::runtime_error("no sleep and wake source");
  };
  auto powerObserver = std::make_unique<AgentSystemPowerObserver>(
      [this](AgentPowerEvent event) { handlePowerEvent(event, clock_.now(), false); }, connect);
  if (powerObserver->start()) {
    systemPowerObserver_ = std::move(powerObserver);
  } else {
    logger_.log("logind sleep/wake notifications unavailable; sleep/wake handling disabled", "power-observer-failed",
                clock_.now());
  }

  const AgentNetworkPathObserver::MonitorStarter startMonitor =
      networkPathMonitor_ ? networkPathMonitor_
                          : [](std::function<void(const NetworkPath&)>) -> std::shared_ptr<void> {
    throw std::runtime_error("no network path source");
  };
  auto pathObserver = std::make_unique<AgentNetworkPathObserver>(
      [this](const std::string& pathSignature) { handleNetworkPathChange(pathSignature); }, startMonitor, &logger_,
      clock_);
  // The observer logs its own failure; without it path changes simply go unseen.
  if (pathObserver->start()) networkPathObserver_ = std::move(pathObserver);

  idleSleepController_->startMonitoringPowerSource();
}

// Returns a status only for a wake recovered synchronously; a sleep or a queued recovery gives
// nothing. The observer asks for the queue, so its callback does not wait for the listener probes.
std::optional<AgentWakeRecoveryStatus> AgentRuntime::handlePowerEvent(AgentPowerEvent event, Date at,
                                                                      bool recoverSynchronously) {
  if (event == AgentPowerEvent::willSleep) {
    powerState_.recordSleep(at);
    // Runs before the observer lets the system sleep, so the file is on disk when it does.
    persistPowerState(at);
    logger_.log("power: system will sleep", "power-will-sleep", clock_.now());
    return std::nullopt;
  }
  powerState_.recordWake(at);
  if (services_.lan) services_.lan->handleIndexWake();
  logger_.log("power: system did wake", "power-did-wake", clock_.now());
  const auto recover = [this] {
    AgentWakeRecoveryStatus status = performWakeRecovery(kWakeTrigger);
    // Comes after the recovery, so a listener that had to be rebound is back before the bridge,
    // whose default origin is the LAN API, connects again.
    reconnectRelayBridge(kWakeTrigger);
    return status;
  };
  if (recoverSynchronously) return recover();
  // The queued work uses this runtime, which must outlive it. Its result is dropped here, as
  // performWakeRecovery has already recorded it in powerState_.
  recoveryQueue_->async([recover] { recover(); });
  return std::nullopt;
}

// Merges changes that come close together. With the delay of 2 seconds, changes at 0 s and 1 s
// share the recheck at 2 s; one at 2.5 s, even while that recheck still works, books another for
// 4.5 s. Only the change that books a recheck is logged.
void AgentRuntime::handleNetworkPathChange(const std::string& pathSignature) {
  {
    std::lock_guard guard(networkChangeLock_);
    // A recheck is already pending; it will see this change too.
    if (std::exchange(networkRecheckScheduled_, true)) return;
  }
  logger_.log("network path changed: " + pathSignature, "network-path-changed", clock_.now());
  recoveryQueue_->asyncAfter(durationOfSeconds(kNetworkRecheckDelaySeconds), [this] {
    {
      // Cleared before the work, so a change during it schedules a recheck of its own.
      std::lock_guard guard(networkChangeLock_);
      networkRecheckScheduled_ = false;
    }
    performWakeRecovery(kNetworkChangeTrigger);
    if (services_.lan) services_.lan->requestPortMappingMaintenance(kNetworkChangeTrigger, true);
    reconnectRelayBridge(kNetworkChangeTrigger);
  });
}

// Best effort: a low disk or a failed encoding skips the save, and a failed write is logged, not
// thrown, so the handling of the sleep goes on.
void AgentRuntime::persistPowerState(Date now) {
  if (diskMonitor_.current(now).low) return;
  std::string bytes;
  try {
    bytes = Json::encode(powerState_.status(now, idleSleepController_->status()), agentDocumentFormat());
  } catch (const std::exception&) {
    return;  // nothing that cannot be encoded is written
  }
  try {
    AtomicFile::write(configuration_.stateDirectory / "power-state.json", bytes, 0600);
  } catch (const std::exception& failure) {
    logger_.log(std::string("could not record power state: ") + failure.what(), "power-state-write-failed",
                clock_.now());
  }
}

AgentWakeRecoveryStatus AgentRuntime::performWakeRecovery(const std::string& trigger) {
  AgentWakeRecoveryStatus status;
  status.trigger = trigger;
  std::vector<std::string> listenerErrors;
  if (services_.lan) {
    if (auto probe = services_.lan->revalidateListeners(kListenerProbeTimeoutSeconds)) {
      status.httpListenerHealthy = probe->httpHealthy;
      status.httpListenerRebound = probe->httpRebound;
      status.httpsListenerHealthy = probe->httpsHealthy;
      status.httpsListenerRebound = probe->httpsRebound;
      listenerErrors = std::move(probe->errors);
    }
  }
  if (!listenerErrors.empty()) status.listenerError = joined(listenerErrors, "; ");

  const std::vector<std::string> roots = currentActiveSelectedRoots();
  if (trigger == kWakeTrigger && !roots.empty()) {
    // Look back from the moment the machine went to sleep, with a margin for changes made just
    // before it that no event reported in time.
    const std::optional<Date> lastSleepAt = powerState_.status(clock_.now(), std::nullopt).lastSleepAt;
    // With no sleep on record the last full scan is the reference, and before the first scan the
    // agent's start. A sleep at 10:00:00 with a margin of 30 seconds, for example, looks back to
    // 09:59:30.
    const Date reference = lastSleepAt ? *lastSleepAt : lastScanAt().value_or(startedAt_);
    const Date since = reference - durationOfSeconds(configuration_.sleepCatchUpMargin);
    const auto previous = services_.snapshots ? services_.snapshots->currentSnapshot() : nullptr;
    const auto changed = AgentSleepCatchUpPlanner::changedPaths(previous ? &previous->snapshot : nullptr, roots, since,
                                                                configuration_.fileEventFullScanPathThreshold);
    // No value asks for a full scan, an empty list leaves nothing to record, and a filled one
    // limits the catch-up to its paths. The work is only noted in wakeup_ here; the scan is left
    // to the tick.
    if (!changed) {
      wakeup_.recordFileEvents({}, true);
      status.catchUpFullScanRequested = true;
    } else if (!changed->empty()) {
      wakeup_.recordFileEvents(*changed, false);
      status.catchUpChangedPathCount = static_cast<std::int64_t>(changed->size());
    }
  }
  status.completedAt = clock_.now();
  powerState_.recordRecovery(status);

  // A recovery that rebound nothing and met no error stays out of the log.
  if (status.httpListenerRebound || status.httpsListenerRebound || status.listenerError) {
    logger_.log(trigger + ": listeners http rebound=" + boolText(status.httpListenerRebound) +
                    " https rebound=" + boolText(status.httpsListenerRebound) +
                    " error=" + status.listenerError.value_or("none"),
                "listener-recovery-" + trigger, clock_.now());
  }
  return status;
}

void AgentRuntime::reconnectRelayBridge(std::string_view reason) {
  if (services_.relay) services_.relay->reconnectBridge(reason);
}

}  // namespace kestrova
