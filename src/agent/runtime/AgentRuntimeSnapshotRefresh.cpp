#include "agent/runtime/AgentRuntime.h"

namespace kestrova {

std::optional<ProviderSnapshotStatus> AgentRuntime::refreshProviderSnapshotForLanAPI() {
  const std::vector<std::string> roots = selectedRoots();
  setActiveSelectedRoots(roots);
  const Date now = clock_.now();
  // Shares the tick's one-scan-at-a-time flag: a refresh during a tick's scan is refused.
  const std::optional<AgentSnapshotExport> exported = exportExclusively(roots, now, std::nullopt);
  if (!exported) return std::nullopt;
  std::lock_guard guard(scanTimestampLock_);
  // The hourly full scan now counts from this refresh.
  lastScanAt_ = now;
  lastProviderScan_ = exported->scan;
  return exported->status;
}

}  // namespace kestrova
