/*
 * Reduces each network path to a text signature and calls the handler when that text differs from
 * the last one. start() launches the monitor, whose updates reach pathDidUpdate() on another
 * thread; lock_ guards the remembered signature and the monitor handle but is not held while the
 * starter or the handler runs.
 */
#include "agent/monitors/AgentNetworkPathObserver.h"

#include <algorithm>
#include <vector>

#include "agent/common/AgentLogLimiter.h"
#include "platform/network/NetworkPathMonitor.h"

namespace kestrova {
namespace {

std::shared_ptr<void> startRtnetlinkMonitor(std::function<void(const NetworkPath&)> update) {
  auto monitor = std::make_shared<NetworkPathMonitor>(std::move(update));
  monitor->start();
  return monitor;
}

}  // namespace

AgentNetworkPathObserver::AgentNetworkPathObserver(Handler handler, MonitorStarter startMonitor,
                                                   AgentLogLimiter* logger, const Clock& clock)
    : handler_(std::move(handler)), startMonitor_(startMonitor ? std::move(startMonitor) : startRtnetlinkMonitor),
      logger_(logger), clock_(clock) {}

AgentNetworkPathObserver::~AgentNetworkPathObserver() {
  std::shared_ptr<void> monitor;
  {
    std::lock_guard guard(lock_);
    monitor = std::move(monitor_);
  }
  monitor.reset();  // joins the update thread, which may be waiting for the lock
}

bool AgentNetworkPathObserver::start() {
  {
    std::lock_guard guard(lock_);
    // A repeated call never starts a second monitor; it only tells whether one is in place, so
    // after a failed start it keeps returning false.
    if (started_) return monitor_ != nullptr;
    started_ = true;
  }
  try {
    // Run without lock_, because an update may arrive before the starter returns and
    // pathDidUpdate() needs that lock.
    auto monitor = startMonitor_([this](const NetworkPath& path) { pathDidUpdate(path); });
    std::lock_guard guard(lock_);
    monitor_ = std::move(monitor);
    return monitor_ != nullptr;
  } catch (const std::exception& failure) {
    if (logger_ != nullptr) {
      logger_->log(std::string("network path unavailable: ") + failure.what(), "network-path-unavailable",
                   clock_.now());
    }
    return false;
  }
}

void AgentNetworkPathObserver::pathDidUpdate(const NetworkPath& path) {
  std::string next = signature(path);
  std::optional<std::string> previous;
  {
    std::lock_guard guard(lock_);
    // Swapping under the lock makes each update compare with the one stored just before it, while
    // the handler below runs unlocked and may take its time.
    previous = std::exchange(lastSignature_, next);
  }
  if (previous && *previous != next) handler_(next);
}

AgentNetworkPathObserver::MonitorStarter AgentNetworkPathObserver::rtnetlink() { return startRtnetlinkMonitor; }

std::string AgentNetworkPathObserver::signature(const NetworkPath& path) {
  std::vector<std::string> interfaces;
  for (const auto& interface : path.interfaces) interfaces.push_back(interface.name + ":" + textOf(interface.type));
  // Sorting keeps a mere change in listing order from looking like a path change: wlan0 then eth0
  // gives the same text as eth0 then wlan0. With no interfaces the middle part is empty, as in
  // "<status>||v4=false|v6=false".
  std::sort(interfaces.begin(), interfaces.end());
  std::string joined;
  for (const auto& interface : interfaces) {
    if (!joined.empty()) joined += ",";
    joined += interface;
  }
  return std::string(textOf(path.status)) + "|" + joined + "|v4=" + (path.supportsIPv4 ? "true" : "false") +
         "|v6=" + (path.supportsIPv6 ? "true" : "false");
}

}  // namespace kestrova
