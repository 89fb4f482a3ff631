#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/common/SelectedRootAccessStatus.h"
#include "platform/time/Date.h"

namespace kestrova {

// The snapshot facts of the LAN status documents. From the agent's status file all five are known;
// from the snapshot file alone only the item count and the generation time.
struct StatusSnapshotPayload {
  std::int64_t itemCount = 0;
  std::optional<Date> generatedAt;
  std::optional<Date> agentHeartbeatAt;
  std::optional<std::int64_t> selectedRootCount;
  std::optional<std::vector<RootAccessStatusPayload>> rootAccess;

  friend bool operator==(const StatusSnapshotPayload&, const StatusSnapshotPayload&) = default;
};

}  // namespace kestrova
