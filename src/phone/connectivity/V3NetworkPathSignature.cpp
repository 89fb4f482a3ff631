/*
 * Condenses the latest network path into a short text that can be compared for equality. The first
 * lookup starts a monitor, whose handler stores a new signature for each path it receives; lookups
 * return whatever is stored at that moment. One lock guards both the monitor pointer and the
 * stored text.
 */
#include "phone/connectivity/V3NetworkPathSignature.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/network/NetworkPathMonitor.h"

namespace kestrova {

V3NetworkPathSignature::V3NetworkPathSignature() = default;

V3NetworkPathSignature::~V3NetworkPathSignature() {
  // Outside the lock: joining the monitor waits for a handler that may be waiting for the lock.
  std::unique_ptr<NetworkPathMonitor> monitor;
  {
    std::lock_guard guard(lock_);
    monitor = std::move(monitor_);
  }
}

// Allocated and never deleted, so the destructor does not run for this instance at exit.
V3NetworkPathSignature& V3NetworkPathSignature::shared() {
  static auto* instance = new V3NetworkPathSignature();
  return *instance;
}

std::optional<std::string> V3NetworkPathSignature::current() {
  std::lock_guard guard(lock_);
  if (!monitor_) {
    try {
      auto monitor = std::make_unique<NetworkPathMonitor>([this](const NetworkPath& path) {
        const std::string signature = signatureOf(path);
        std::lock_guard handlerGuard(lock_);
        latest_ = signature;
      });
      monitor->start();
      // Stored only after a successful start; if starting throws, monitor_ stays null and the next
      // call tries again.
      monitor_ = std::move(monitor);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }
  return latest_;
}

std::string V3NetworkPathSignature::signatureOf(const NetworkPath& path) {
  const char* word = "unknown";
  switch (path.status) {
    case NetworkPathStatus::satisfied: word = "up"; break;
    case NetworkPathStatus::unsatisfied: word = "down"; break;
    case NetworkPathStatus::requiresConnection: word = "pending"; break;
  }
  std::vector<std::string> names;
  for (const auto& interface : path.interfaces) names.push_back(interface.name);
  // Sorting makes the text independent of listing order: a satisfied path with wlan0 and eth0
  // gives "up|eth0,wlan0", an unsatisfied one without interfaces "down|".
  std::sort(names.begin(), names.end());
  std::string signature = std::string(word) + "|";
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) signature += ",";
    signature += names[index];
  }
  return signature;
}

}  // namespace kestrova
