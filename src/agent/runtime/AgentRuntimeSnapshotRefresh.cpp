#include "agent/common/AgentError.h"
#include "agent/runtime/AgentRuntime.h"

namespace kestrova {

std::optional<ProviderSnapshotStatus> AgentRuntime::refreshProviderSnapshotForLanAPI() {
  const std::vector<std::string> roots = selectedRoots();
  setActiveSelectedRoots(roots);
  const Date now = clock_.now();
  // Shares the tick's one export at a time: a refresh during a tick's scan is refused.
  if (!startExport(roots, AgentSnapshotExportRun::Request{now, true, std::nullopt, AgentSnapshotExportRun::Taker::refresh},
                   std::nullopt)) {
    throw AgentError::snapshotScanInProgress();
  }
  // A stop does not wait for a scan held up by a disk: the tick takes its outcome in, if it ends.
  while (!exportRun_.waitFor(std::chrono::milliseconds(250))) {
    if (stopping_.load()) {
      exportRun_.leaveToTick();
      throw AgentError::snapshotScanInProgress();
    }
  }
  std::optional<AgentSnapshotExportRun::Outcome> outcome = exportRun_.take(AgentSnapshotExportRun::Taker::refresh);
  if (!outcome) throw AgentError::snapshotScanInProgress();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  const std::optional<AgentSnapshotExport>& exported = outcome->exported;
  if (!exported) return std::nullopt;
  std::lock_guard guard(scanTimestampLock_);
  // The hourly full scan now counts from this refresh.
  lastScanAt_ = now;
  lastProviderScan_ = exported->scan;
  return exported->status;
}

}  // namespace kestrova
