#pragma once

#include <optional>

#include "agent/common/AgentPowerStatus.h"
#include "agent/relay/AgentRelayStatus.h"
#include "agent/setup/AgentUPnPStatus.h"
#include "agent/server/LanAPIAgentBuildPayload.h"

namespace kestrova {

// What the runtime lends the v2 status document, asked once per document. The runtime always fills
// power and agent; relay and upnp only while the runtime object is alive.
struct LanAPIRuntimeStatus {
  std::optional<AgentPowerStatus> power;
  std::optional<LanAPIAgentBuildPayload> agent;
  std::optional<AgentRelayStatus> relay;
  std::optional<AgentUPnPStatus> upnp;

  friend bool operator==(const LanAPIRuntimeStatus&, const LanAPIRuntimeStatus&) = default;
};

}  // namespace kestrova
