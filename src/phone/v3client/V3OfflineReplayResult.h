#pragma once

#include <string>
#include <vector>

namespace kestrova {

// The operation IDs of one replay of the offline queue, each list in queue order.
struct V3OfflineReplayResult {
  std::vector<std::string> succeeded;  // applied and removed from the queue
  std::vector<std::string> failed;     // failed for any reason but cancellation, kept or dropped
  std::vector<std::string> dropped;    // given up: removed, marked conflicted, conflict recorded

  friend bool operator==(const V3OfflineReplayResult&, const V3OfflineReplayResult&) = default;
};

}  // namespace kestrova
