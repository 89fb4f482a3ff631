/*
 * Builds an AgentStatus in memory with fixed process, path and time values, leaving the item
 * count, roots, root access and presence of a provider snapshot to the caller.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/common/AgentStatus.h"
#include "platform/time/Date.h"

namespace kestrova::testing {

// A status.json as the runtime writes it, with the members the LAN status documents read.
inline AgentStatus agentStatusForLan(std::int64_t itemCount, std::vector<std::string> selectedRoots,
                                     std::optional<std::vector<SelectedRootAccessStatus>> rootAccess = std::nullopt,
                                     bool withProviderSnapshot = true) {
  AgentStatus status;
  status.processIdentifier = 4242;
  status.mode = "run";
  status.startedAt = dates::fromWholeSeconds(1'700'000'000);
  status.lastHeartbeatAt = dates::fromWholeSeconds(1'700'000'900);
  status.selectedRoots = std::move(selectedRoots);
  if (withProviderSnapshot) {
    ProviderSnapshotStatus snapshot;
    snapshot.path = "/srv/state/ProviderSnapshot";
    // Falls 600 s after the start and 300 s before the last heartbeat.
    snapshot.generatedAt = dates::fromWholeSeconds(1'700'000'600);
    // Counts the status's own list because the parameter was moved from above; two roots give 2.
    snapshot.rootCount = static_cast<std::int64_t>(status.selectedRoots.size());
    snapshot.itemCount = itemCount;
    status.providerSnapshot = snapshot;
  }
  // The default hands on nullopt, which is distinct from an empty list.
  status.rootAccess = std::move(rootAccess);
  return status;
}

}  // namespace kestrova::testing
