#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/time/Date.h"

namespace kestrova {

// What the agent does when the relay service revoked this machine's bridge token: enrol again
// through the setup and, when that gave a new tunnel, have the service manager restart the agent
// (the new process reads the rewritten run configuration). Either member may be empty: an empty
// `reenroll` recovers nothing and the agent goes on as before.
struct AgentRelayRevocationRecovery {
  // The new tunnel identifier, or nothing when nothing was re-enrolled. Must not throw.
  std::function<std::optional<std::string>(const std::string& runningTunnelID, Date now)> reenroll;
  std::function<void()> restartAgent;
};

}  // namespace kestrova
