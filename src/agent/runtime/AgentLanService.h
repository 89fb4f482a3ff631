#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/AgentIndexStatus.h"
#include "agent/common/AgentIndexWork.h"
#include "agent/common/AgentLanAPIStatus.h"
#include "agent/common/ProviderSnapshotStatus.h"
#include "agent/setup/AgentUPnPStatus.h"

namespace kestrova {

// What one probe of the LAN listeners found and did.
struct AgentListenerRevalidation {
  bool httpHealthy = false;
  bool httpRebound = false;
  std::optional<bool> httpsHealthy;  // absent without a TLS listener
  bool httpsRebound = false;
  std::vector<std::string> errors;  // one text per listener that could not be restarted

  friend bool operator==(const AgentListenerRevalidation&, const AgentListenerRevalidation&) = default;
};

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

  // Probes both listeners now, each within `probeTimeoutSeconds`, and rebinds those that do not
  // answer (after a wake or a network change); nothing while no server runs. Never throws.
  virtual std::optional<AgentListenerRevalidation> revalidateListeners(double probeTimeoutSeconds) {
    (void)probeTimeoutSeconds;
    return std::nullopt;
  }
  // The port mapper's latest status; nothing while there is no mapper. Any thread; never blocks on
  // the network.
  virtual std::optional<AgentUPnPStatus> portMappingStatus() const { return std::nullopt; }
  // Queues the folder index's own catch-up after a wake, when an index runs; never throws.
  virtual void handleIndexWake() {}
  // The agent is stopping: the folder index's crawl ends at once and no index starts afterwards.
  // Any thread; never waits, never throws.
  virtual void requestIndexStop() {}
  // status.json's "index" block; nothing while no index runs or it is switched off.
  virtual std::optional<AgentIndexStatus> indexStatus() { return std::nullopt; }
  // How far the folder index's own work has come; nothing while no index runs. Never waits on it.
  virtual std::optional<AgentIndexWork> indexWork() { return std::nullopt; }
  // Once the index's work has ended: its event stream's reading thread gives back the free top of
  // its heap. Returns at once; never throws.
  virtual void releaseIndexHeapTop() {}
  // Called once before start(): what the server's snapshot-refresh route runs. The refresh does a
  // full export at once and answers the new snapshot's status (nothing without a snapshot road);
  // it throws AgentError::snapshotScanInProgress while another scan runs.
  using SnapshotRefresh = std::function<std::optional<ProviderSnapshotStatus>()>;
  virtual void installSnapshotRefresh(SnapshotRefresh refresh) { (void)refresh; }
};

}  // namespace kestrova
