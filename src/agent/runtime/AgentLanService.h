#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/AgentLanAPIStatus.h"

namespace kestrova {

// The LAN side of the agent as the runtime drives it: the LAN server with the services its
// start-up builds (the index runtime, the UPnP mapper).
class AgentLanService {
 public:
  virtual ~AgentLanService() = default;

  // Starts the LAN API when the configuration asks for it. Throws to end the agent's start-up.
  virtual void start(bool deferRootAccess) = 0;
  // The server's own status; nothing while no server runs.
  virtual std::optional<AgentLanAPIStatus> status() = 0;
  // Probes the listeners when the last probe is old enough and rebinds dead ones; never throws.
  virtual void revalidateListenersIfNeeded(Date now) = 0;
  // The roots now served, in order; never throws.
  virtual void publishRoots(const std::vector<std::string>& roots) = 0;
  // One tick of the folder index, when one runs; never throws.
  virtual void tickIndex() = 0;
  // Asks the port mapper, when one exists, to check its mapping; never throws.
  virtual void requestPortMappingMaintenance(std::string_view trigger, bool force) = 0;
};

}  // namespace kestrova
