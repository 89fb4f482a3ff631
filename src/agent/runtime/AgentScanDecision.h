#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/AgentWakeup.h"
#include "platform/time/Date.h"

namespace kestrova {

// Whether and how one tick scans the roots into the snapshot.
//   no full scan yet in this process  -> full
//   forced                            -> full (back-off not consulted)
//   scan interval passed              -> full
//   batch asks for a full scan        -> full
//   more pending paths than threshold -> full
//   otherwise a batch                 -> partial over its paths, sorted
//   otherwise                         -> nothing
// No roots, or a partial scan without paths, wants nothing. A wanted scan is not allowed during
// the back-off (unless forced) or while the disk is low (even forced).
struct AgentScanDecision {
  struct Inputs {
    Date now;
    std::optional<Date> lastScanAt;
    double scanIntervalSeconds = 3600;
    bool forceScan = false;
    const std::optional<AgentFileEventBatch>* fileEvents = nullptr;  // never null
    std::int64_t fullScanPathThreshold = 512;
    std::optional<Date> scanBackoffUntil;
    bool hasRoots = false;
    bool diskLow = false;
  };

  bool wanted = false;
  bool allowed = false;
  bool full = false;
  std::vector<std::string> changedPaths;  // the partial scan's paths

  static AgentScanDecision make(const Inputs& inputs);

  friend bool operator==(const AgentScanDecision&, const AgentScanDecision&) = default;
};

}  // namespace kestrova
