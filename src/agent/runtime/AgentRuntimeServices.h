#pragma once

#include <memory>

#include "agent/runtime/AgentLanService.h"
#include "agent/relay/AgentRelayService.h"
#include "agent/runtime/AgentSnapshotService.h"

namespace kestrova {

// The services the runtime reaches through seams. Each may be empty: the runtime then does what it
// does when that feature is off or not started (no listener, no bridge, no scan written), and the
// status document says so.
struct AgentRuntimeServices {
  std::shared_ptr<AgentSnapshotService> snapshots;
  std::shared_ptr<AgentLanService> lan;
  std::shared_ptr<AgentRelayService> relay;
};

}  // namespace kestrova
