#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/monitors/AgentPowerEvent.h"
#include "platform/files/FileDescriptor.h"
#include "platform/power/LoginManager.h"

namespace kestrova {

// Tells its handler when the system is about to sleep and when it has woken, from logind's
// PrepareForSleep signal. While registered it holds a "sleep" inhibitor in delay mode, so logind
// waits for the will-sleep handler: the lock is released only once the handler has returned, and
// taken again on wake (before the did-wake handler runs). Events arrive on the subscription's own
// thread, one at a time.
class AgentSystemPowerObserver {
 public:
  using Handler = std::function<void(AgentPowerEvent)>;
  using Connector = std::function<std::unique_ptr<LoginManager>()>;

  static constexpr const char* kDelayReason = "Kestrova agent records its power state before sleep";

  // `connect` defaults to logind on the system bus. Nothing is registered yet.
  explicit AgentSystemPowerObserver(Handler handler, Connector connect = &LoginManager::system);
  ~AgentSystemPowerObserver();  // stop()
  AgentSystemPowerObserver(const AgentSystemPowerObserver&) = delete;
  AgentSystemPowerObserver& operator=(const AgentSystemPowerObserver&) = delete;

  // Registers; true when registered (also when it already was), false when logind cannot be
  // reached or refuses the subscription, lastError() then saying why. A refused delay lock does
  // not fail registration: sleep is then merely not delayed for the handler.
  bool start();

  // Unsubscribes and releases the delay lock; safe to call more than once.
  void stop();

  std::optional<std::string> lastError() const;

 private:
  void prepareForSleep(bool sleeping);
  void takeDelayLock();

  const Handler handler_;
  const Connector connect_;
  mutable std::mutex lock_;  // guards the fields below
  std::unique_ptr<LoginManager> manager_;
  FileDescriptor delayLock_;
  std::optional<std::string> lastError_;
  std::unique_ptr<LoginManager::Subscription> subscription_;
};

}  // namespace kestrova
