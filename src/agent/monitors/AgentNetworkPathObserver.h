#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/network/NetworkPath.h"
#include "platform/time/Clock.h"

namespace kestrova {

class AgentLogLimiter;

// Calls its handler with a short signature of the network path whenever that signature changes:
//   <status>|<name>:<type>,... (sorted ascending)|v4=<true|false>|v6=<true|false>
// for example "satisfied|eth0:wiredEthernet|v4=true|v6=false". The first path after start() only
// sets the baseline; an equal signature does nothing; the handler receives the new signature.
class AgentNetworkPathObserver {
 public:
  using Handler = std::function<void(const std::string& signature)>;
  // Starts path updates that call `update` on some thread, one at a time; the handle keeps them
  // running. Throws when no path source can be made.
  using MonitorStarter = std::function<std::shared_ptr<void>(std::function<void(const NetworkPath&)> update)>;

  // `startMonitor` defaults to the rtnetlink monitor; `logger` may be null.
  explicit AgentNetworkPathObserver(Handler handler, MonitorStarter startMonitor = {}, AgentLogLimiter* logger = nullptr,
                                    const Clock& clock = SystemClock::shared());
  ~AgentNetworkPathObserver();  // stops the updates first

  // Starts the updates once. False when no path source can be made; then "network path
  // unavailable: <reason>" is logged once under "network-path-unavailable", and path changes go
  // unnoticed.
  bool start();

  // One path update: see the class comment.
  void pathDidUpdate(const NetworkPath& path);

  static std::string signature(const NetworkPath& path);

  // The machine's path source: rtnetlink link and address events over getifaddrs().
  static MonitorStarter rtnetlink();

 private:
  const Handler handler_;
  const MonitorStarter startMonitor_;
  AgentLogLimiter* const logger_;
  const Clock& clock_;
  std::mutex lock_;  // guards the fields below
  std::optional<std::string> lastSignature_;
  bool started_ = false;
  std::shared_ptr<void> monitor_;
};

}  // namespace kestrova
