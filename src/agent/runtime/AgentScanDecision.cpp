/*
 * Settles first which scan the inputs call for, then withdraws it where a veto applies; it reads
 * no clock and keeps no state, so equal inputs give equal decisions.
 */
#include "agent/runtime/AgentScanDecision.h"

#include "agent/common/AgentDuration.h"

namespace kestrova {

AgentScanDecision AgentScanDecision::make(const Inputs& inputs) {
  const std::optional<AgentFileEventBatch>& batch = *inputs.fileEvents;
  AgentScanDecision decision;
  const bool due = inputs.lastScanAt && inputs.now - *inputs.lastScanAt >= durationOfSeconds(inputs.scanIntervalSeconds);
  const std::int64_t pathCount = batch ? static_cast<std::int64_t>(batch->paths.size()) : 0;

  // The path threshold is exclusive: at 512, a batch of 513 paths forces a full scan, with
  // changedPaths left empty, while 512 paths alone do not.
  if (!inputs.lastScanAt || inputs.forceScan || due || (batch && batch->requiresFullScan) ||
      pathCount > inputs.fullScanPathThreshold) {
    decision.wanted = true;
    decision.full = true;
  } else if (batch) {
    decision.changedPaths.assign(batch->paths.begin(), batch->paths.end());  // a std::set is already sorted
    decision.wanted = !decision.changedPaths.empty();
  }
  decision.allowed = decision.wanted;
  if (!inputs.forceScan && inputs.scanBackoffUntil && inputs.now < *inputs.scanBackoffUntil) decision.allowed = false;
  if (!inputs.hasRoots) decision.wanted = decision.allowed = false;
  if (inputs.diskLow) decision.allowed = false;
  return decision;
}

}  // namespace kestrova
